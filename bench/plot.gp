# Pass times from bench/results: against the log's size (pass_time.csv, no
# delay) and against the one-way delay (delay_time.csv, TCP through the
# delay proxy). The columns come in series of five (tool first, floor
# first, set-based, tool steady, floor steady; bench/summarize.py): the
# colour says which of the five, the dash which series; the column headers
# name them.
#   gnuplot -e "dir='bench/results'" bench/plot.gp   (the default folder)
if (!exists('dir')) dir = 'bench/results'
set terminal pngcairo size 1100,680 noenhanced font ",10"
set datafile separator ','
set datafile missing 'NaN'
set key outside right top
set grid
set logscale y
set ylabel 'pass time (s, median)'
colours = '#c0392b #2471a3 #229954 #e67e22 #7d3c98'
columns(file) = int(system('head -n 1 ' . file . " | tr ',' '\\n' | wc -l"))
style(i) = (i - 2) % 5 + 1
series(i) = (i - 2) / 5 + 1

f = dir . '/pass_time.csv'
set output dir . '/pass_time.png'
set logscale x
set format x '%.0s%c'
set xlabel 'log rows generated (N)'
set title 'Pass time against N (no delay)'
plot for [i=2:columns(f)] f using 1:i with linespoints lw 2 pt style(i) + 4 lc rgb word(colours, style(i)) \
     dt series(i) title columnheader(i)

# Against the delay, one line per column, each its own colour: the tool's
# passes, the set-based UPDATE, and an earlier release's passes where
# bench/delay_versus.py put them beside (dashed).
g = dir . '/delay_time.csv'
if (system('test -s ' . g . ' && echo y') eq "y") {
  set output dir . '/delay_time.png'
  unset logscale x
  unset logscale y
  set yrange [0:*]
  set format x '%g'
  set key inside left top box opaque
  set xlabel 'one-way delay to the server (ms; the round trip is twice that), TCP through bench/delay_proxy'
  set title 'Pass time against the distance to the server'
  lines = '#c0392b #2471a3 #229954 #e67e22 #7d3c98 #7f8c8d'
  header = system('head -n 1 ' . g)
  dashes = ''
  do for [i=2:columns(g)] { dashes = dashes . (strstrt(word(system("echo '" . header . "' | cut -d, -f" . i . " | tr ' ' _"), 1), 'earlier') > 0 ? ' 2' : ' 1') }
  plot for [i=2:columns(g)] g using 1:i with linespoints lw 2 pt (i + 3) lc rgb word(lines, (i - 2) % 6 + 1) \
       dashtype int(word(dashes, i - 1)) title columnheader(i)
}
