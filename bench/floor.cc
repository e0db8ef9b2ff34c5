// The least a per-row pass can cost: the tool's statements, prepared once
// and reused, keyset pages of 1000 rows read one row at a time, one lookup
// per open row and one update per row that found a transaction. Nothing
// else: no output per row, no error texts, no conversions beyond what the
// statements need. The benchmark runs it beside the tool on the same data.
//
//   floor (--socket PATH | --host H --port P) --user U --password P --db D
//         --start UNIX --end UNIX
//
// Prints one line of counts to stderr at the end.
#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The same texts the tool sends (the server caches nothing across texts, so
// equal texts keep the plans equal).
const char kFirstPage[] =
    "SELECT access_point_log_id, log_notification_id, keyholder_id, access_point_id, key_log_time, "
    "transaction_id from vorn_access_point_log where (key_log_time >= ? and key_log_time <= ?) and "
    "(log_notification_id != 24) order by key_log_time desc, access_point_log_id desc limit ?";
// Resumes strictly after the last row of the previous page in the descending (key_log_time,
// access_point_log_id) order. After a row with time 500 and id 7 it takes times below 500, or time
// 500 with ids below 7, so rows sharing a time are neither skipped nor read twice.
const char kNextPage[] =
    "SELECT access_point_log_id, log_notification_id, keyholder_id, access_point_id, key_log_time, "
    "transaction_id from vorn_access_point_log where (key_log_time >= ? and key_log_time <= ?) and "
    "(log_notification_id != 24) and (key_log_time < ? or (key_log_time = ? and "
    "access_point_log_id < ?)) order by key_log_time desc, access_point_log_id desc limit ?";
// The conditions on trans_sched in the where clause reject the null row a left join gives for a
// transaction without a schedule, so such a transaction is not found. Both date bounds are
// inclusive.
const char kLookup[] =
    "SELECT trans.transaction_id as transaction_id from vorn_transaction trans left join "
    "vorn_transaction_schedule trans_sched on trans_sched.transaction_id=trans.transaction_id where "
    "trans.transaction_date_start <= ? and trans.transaction_date_end >= ? and "
    "trans_sched.access_point_id=? and trans_sched.user_id=? limit 1";
const char kUpdate[] = "UPDATE vorn_access_point_log set transaction_id = ? WHERE access_point_log_id = ?";

constexpr int kPageSize = 1000;
constexpr size_t kText = 64;  // ids in the benchmark's tables are short

// One fetched log row. Texts are kept with their lengths and are not to be read as terminated
// strings; the three null flags decide whether the row gets a lookup.
struct Row {
  long long id;
  long long time;
  char id_text[kText];
  unsigned long id_len;
  char keyholder[kText];
  unsigned long keyholder_len;
  char lock[kText];
  unsigned long lock_len;
  my_bool keyholder_null, lock_null, transaction_null;
};

// The statement's own error is preferred; a null statement, as after a failed init, falls back to
// the connection's error.
[[noreturn]] void Die(const char* what, MYSQL* m, MYSQL_STMT* s) {
  std::fprintf(stderr, "floor: %s: %s\n", what, s ? mysql_stmt_error(s) : mysql_error(m));
  std::exit(1);
}

MYSQL_STMT* Prepare(MYSQL* m, const char* sql) {
  MYSQL_STMT* s = mysql_stmt_init(m);
  if (!s || mysql_stmt_prepare(s, sql, std::strlen(sql)) != 0) Die("prepare", m, s);
  return s;
}

// Binds the address, not the value: the variable must outlive the statement's use, and a change to
// it takes effect at the next execute without binding again.
MYSQL_BIND LongLong(long long* v) {
  MYSQL_BIND b;
  std::memset(&b, 0, sizeof b);
  b.buffer_type = MYSQL_TYPE_LONGLONG;
  b.buffer = v;
  return b;
}

// Serves both directions. For a parameter the library reads the length from len at execute; for a
// result column cap bounds the copy and the fetch stores the value's full length in len.
MYSQL_BIND Text(char* buf, size_t cap, unsigned long* len, my_bool* is_null = nullptr) {
  MYSQL_BIND b;
  std::memset(&b, 0, sizeof b);
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = buf;
  b.buffer_length = cap;
  b.length = len;
  b.is_null = is_null;
  return b;
}

// The first match wins, and a name standing last, with no value after it, counts as absent.
const char* Arg(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const char* sock = Arg(argc, argv, "--socket");
  const char* host = Arg(argc, argv, "--host");
  const char* port = Arg(argc, argv, "--port");
  const char* user = Arg(argc, argv, "--user");
  const char* password = Arg(argc, argv, "--password");
  const char* db = Arg(argc, argv, "--db");
  const char* start_text = Arg(argc, argv, "--start");
  const char* end_text = Arg(argc, argv, "--end");
  if (!(sock || (host && port)) || !user || !password || !db || !start_text || !end_text) {
    std::fprintf(stderr,
                 "usage: floor (--socket PATH | --host H --port P) --user U --password P --db D "
                 "--start UNIX --end UNIX\n");
    return 2;
  }
  long long start = std::atoll(start_text), end = std::atoll(end_text);

  MYSQL* m = mysql_init(nullptr);
  // Set explicitly because the client library otherwise turns the host name localhost into a Unix
  // socket connection, even when a port is given.
  unsigned protocol = sock ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, sock ? "localhost" : host, user, password, db,
                          sock ? 0 : static_cast<unsigned>(std::atoi(port)), sock, 0))
    Die("connect", m, nullptr);

  MYSQL_STMT* first = Prepare(m, kFirstPage);
  MYSQL_STMT* next = Prepare(m, kNextPage);
  MYSQL_STMT* lookup = Prepare(m, kLookup);
  MYSQL_STMT* update = Prepare(m, kUpdate);

  // Static because a thousand rows of roughly 240 bytes are a lot to put on the stack.
  static Row page[kPageSize];
  Row cur;
  long long event_type = 0, after_time = 0, after_id = 0, limit = kPageSize;
  unsigned long transaction_len = 0;
  char transaction_buf[kText];
  // The order must match the select list, which both page statements share. event_type is fetched
  // but not used, and of the transaction column just the null flag matters.
  MYSQL_BIND result[6] = {
      Text(cur.id_text, kText, &cur.id_len),
      LongLong(&event_type),
      Text(cur.keyholder, kText, &cur.keyholder_len, &cur.keyholder_null),
      Text(cur.lock, kText, &cur.lock_len, &cur.lock_null),
      LongLong(&cur.time),
      Text(transaction_buf, kText, &transaction_len, &cur.transaction_null),
  };
  MYSQL_BIND first_params[3] = {LongLong(&start), LongLong(&end), LongLong(&limit)};
  // after_time is bound twice because the text compares it once with < and once with =.
  MYSQL_BIND next_params[6] = {LongLong(&start),      LongLong(&end),     LongLong(&after_time),
                               LongLong(&after_time), LongLong(&after_id), LongLong(&limit)};
  if (mysql_stmt_bind_param(first, first_params) || mysql_stmt_bind_result(first, result))
    Die("bind", m, first);
  if (mysql_stmt_bind_param(next, next_params) || mysql_stmt_bind_result(next, result))
    Die("bind", m, next);

  // The lookup and the update take the row's fields in place.
  long long row_time = 0;
  // found and found_len are the lookup's output and the update's input at once, so a hit reaches
  // the update without a copy.
  char lock[kText], keyholder[kText], log_id[kText], found[kText];
  unsigned long lock_len = 0, keyholder_len = 0, log_id_len = 0, found_len = 0;
  my_bool found_null = 0;
  MYSQL_BIND lookup_params[4] = {LongLong(&row_time), LongLong(&row_time), Text(lock, kText, &lock_len),
                                 Text(keyholder, kText, &keyholder_len)};
  MYSQL_BIND lookup_result[1] = {Text(found, kText, &found_len, &found_null)};
  MYSQL_BIND update_params[2] = {Text(found, kText, &found_len), Text(log_id, kText, &log_id_len)};
  if (mysql_stmt_bind_param(lookup, lookup_params) || mysql_stmt_bind_result(lookup, lookup_result))
    Die("bind", m, lookup);
  if (mysql_stmt_bind_param(update, update_params)) Die("bind", m, update);

  long long pages = 0, rows = 0, lookups = 0, linked = 0, affected = 0;
  bool have_after = false;
  for (;;) {
    MYSQL_STMT* q = have_after ? next : first;
    if (mysql_stmt_execute(q) != 0) Die("page", m, q);
    int n = 0;
    // Reads on until MYSQL_NO_DATA: the result is not buffered on the client, and the connection
    // takes no other statement while rows are pending. That is why the page is copied before its
    // lookups start.
    for (;;) {
      int rc = mysql_stmt_fetch(q);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) Die("fetch", m, q);
      if (rc == MYSQL_DATA_TRUNCATED) Die("a value longer than the buffers", m, nullptr);
      if (n < kPageSize) {
        // The number is for the paging position; the update uses the text form.
        cur.id = std::strtoll(cur.id_text, nullptr, 10);
        page[n++] = cur;
      }
    }
    ++pages;
    rows += n;
    for (int i = 0; i < n; ++i) {
      const Row& r = page[i];
      // Leaves out rows that lack a lookup key and rows that already have a transaction.
      if (r.keyholder_null || r.lock_null || !r.transaction_null) continue;
      row_time = r.time;
      std::memcpy(lock, r.lock, r.lock_len);
      lock_len = r.lock_len;
      std::memcpy(keyholder, r.keyholder, r.keyholder_len);
      keyholder_len = r.keyholder_len;
      ++lookups;
      if (mysql_stmt_execute(lookup) != 0) Die("lookup", m, lookup);
      // The loop drains the result even after a hit, so that the update can run on the same
      // connection. A null or empty id counts as no hit.
      bool got = false;
      for (;;) {
        int rc = mysql_stmt_fetch(lookup);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) Die("lookup fetch", m, lookup);
        if (rc == MYSQL_DATA_TRUNCATED) Die("a transaction id longer than the buffer", m, nullptr);
        got = got || (!found_null && found_len > 0);
      }
      if (!got) continue;
      ++linked;
      std::memcpy(log_id, r.id_text, r.id_len);
      log_id_len = r.id_len;
      if (mysql_stmt_execute(update) != 0) Die("update", m, update);
      // Can be lower than linked, since the server counts rows it changed, not rows it matched.
      affected += static_cast<long long>(mysql_stmt_affected_rows(update));
    }
    // A short page is the last one. With exactly 2000 rows a third, empty page ends the loop here,
    // before page[n - 1] would be read with n at 0.
    if (n < kPageSize) break;
    have_after = true;
    // The updates write transaction_id, which is in neither the filter nor the sort order, so they
    // do not shift the pages still to come.
    after_time = page[n - 1].time;
    after_id = page[n - 1].id;
  }
  std::fprintf(stderr, "floor: pages %lld rows %lld lookups %lld linked %lld affected %lld\n", pages, rows,
               lookups, linked, affected);
  mysql_stmt_close(first);
  mysql_stmt_close(next);
  mysql_stmt_close(lookup);
  mysql_stmt_close(update);
  mysql_close(m);
  return 0;
}
