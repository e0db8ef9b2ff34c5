#!/usr/bin/env python3
"""Every line of a run against the table it left (the trials' check).

    check_lines.py OUT TABLE

OUT is the tool's stdout; TABLE a row per log row of the window, tab
separated: id, the transaction it holds (empty: none), 1 when it was open
before the run. Another writer links rows to -1, which covers nothing, so a
row's holder tells who linked it.

Untrue: an "Updated log N to T" line standing (not taken back) for a row
that does not hold T; a "changed meanwhile" or "Failed" line for a row that
holds the tool's T; a row holding a link of the tool's with no line of its
own. A "Failed to update log N: outcome unknown: ..." line says the run
cannot tell: it is counted apart and is untrue under no outcome.

Prints one line, the counts by kind, the failure reasons and "untrue: K",
then up to ten of the untrue ones.
"""
import re
import sys

UNKNOWN = 'outcome unknown: '
lines = open(sys.argv[1], encoding='utf-8', errors='replace').read().splitlines()
rows = [l.split('\t') for l in open(sys.argv[2]).read().splitlines() if '\t' in l]
holder = {r[0]: r[1] for r in rows}
was_open = {r[0] for r in rows if r[2] == '1'}
claimed, taken_back, failed = {}, set(), {}
kinds = {'updated': 0, 'changed': 0, 'failed update': 0, 'outcome unknown': 0, 'failed lookup': 0}
for l in lines:
    m = re.match(r'Updated log (\S+) to transaction (\S+)$', l)
    if m:
        claimed[m[1]] = m[2]
        kinds['updated'] += 1
        continue
    m = re.match(r'Log (\S+) changed meanwhile, left as it is$', l)
    if m:
        taken_back.add(m[1])
        kinds['changed'] += 1
        continue
    m = re.match(r'Failed to update log (\S+): (.*)$', l)
    if m:
        failed[m[1]] = m[2]
        taken_back.add(m[1])
        kinds['outcome unknown' if m[2].startswith(UNKNOWN) else 'failed update'] += 1
        continue
    if l.startswith('Failed to look up'):
        kinds['failed lookup'] += 1
untrue = []
for id, t in claimed.items():
    h = holder.get(id, '')
    if failed.get(id, '').startswith(UNKNOWN):
        continue
    if id not in taken_back and h != t:
        untrue.append(f'{id}: line says {t}, holds {h or "nothing"}')
    if id in taken_back and h == t:
        untrue.append(f'{id}: taken back ({failed.get(id, "changed meanwhile")}), holds its own {t}')
for id in was_open:
    h = holder[id]
    if h and h != '-1' and claimed.get(id) != h:
        untrue.append(f'{id}: holds {h} with no line of its own')
reasons = {}
for r in failed.values():
    r = re.sub(r'\(.*\)', '(...)', r) if r.startswith(UNKNOWN) else r
    reasons[r] = reasons.get(r, 0) + 1
print(' '.join(f'{k}={v}' for k, v in kinds.items()), '| failed:', reasons or '-', '| untrue:', len(untrue))
for u in untrue[:10]:
    print('   ', u)
