-- The data set, generated on the server from a sequence of @@N@@ rows with
-- deterministic pseudo-random values (CRC32 of the row number), so every
-- run of the same N has the same rows.
--
-- @s is the window's first second; the window is 70 days. Time is cut into
-- weeks starting one week before the window (week 0) up to one week after
-- it (week 11). There are @@KEYHOLDERS@@ keyholders (BENCH_KEYHOLDERS in
-- bench/run.sh), each using 5 of the 200 locks. For a (lock, keyholder,
-- week) that has rows there is at most one transaction, so no row has two
-- covering transactions:
--   c = 0  (10%): no transaction: the rows stay open for good;
--   c = 1  (10%): a transaction for the second half of the week only;
--   c >= 2 (80%): a transaction for the whole week.
-- Rows: 5% are notification 24, 2% lack a keyholder, 2% a lock, 3% lie
-- outside the window, 60% come in bursts of 6 sharing one second, and 10%
-- of the covered ones are linked already.
SET @w0 := @s - 604800;

INSERT INTO vorn_access_point_log
  (access_point_log_id, log_notification_id, keyholder_id, access_point_id, key_log_time, transaction_id)
SELECT id, ntype, IF(h2 % 100 < 2, NULL, kh), IF(h3 % 100 < 2, NULL, lk), t,
       IF(h2 % 100 >= 2 AND h3 % 100 >= 2 AND h4 % 10 = 0
          AND (c >= 2 OR (c = 1 AND t >= ws + 302400)), tid, NULL)
FROM (
  SELECT id, ntype, kh, lk, t, h2, h3, h4, tid, ws, CRC32(CONCAT('c', tid)) % 10 AS c
  FROM (
    SELECT id, ntype, kh, lk, t, h2, h3, h4,
           (((lk - 1) * @@KEYHOLDERS@@ + (kh - 1)) * 12 + (t - @w0) DIV 604800 + 1) AS tid,
           @w0 + ((t - @w0) DIV 604800) * 604800 AS ws
    FROM (
      SELECT id, ntype, kh, h2, h3, h4, t,
             1 + (kh * 7 + (h3 DIV 100) % 5) % 200 AS lk
      FROM (
        SELECT seq AS id, h2, h3, h4,
               IF(h1 % 100 < 5, 24, 1 + (h1 DIV 100) % 20) AS ntype,
               1 + (h2 DIV 100) % @@KEYHOLDERS@@ AS kh,
               CASE WHEN ht % 200 < 3 THEN @s - 1 - (ht DIV 200) % 604800
                    WHEN ht % 200 < 6 THEN @s + 6048000 + (ht DIV 200) % 604800
                    ELSE @s + (ht DIV 200) % 6048000 END AS t
        FROM (
          SELECT seq,
                 CRC32(CONCAT('n', seq)) AS h1, CRC32(CONCAT('k', seq)) AS h2,
                 CRC32(CONCAT('l', seq)) AS h3, CRC32(CONCAT('x', seq)) AS h4,
                 CRC32(CONCAT('t', IF(seq % 10 < 6, seq - seq % 10, seq))) AS ht
          FROM seq_1_to_@@N@@
        ) a
      ) b
    ) c
  ) d
) e;

-- One transaction per (lock, keyholder, week) that has rows, unless c = 0.
INSERT INTO vorn_transaction (transaction_id, transaction_date_start, transaction_date_end)
SELECT tid, ws + IF(CRC32(CONCAT('c', tid)) % 10 = 1, 302400, 0), ws + 604799
FROM (
  SELECT DISTINCT tid, @w0 + ((tid - 1) % 12) * 604800 AS ws
  FROM (
    SELECT ((access_point_id - 1) * @@KEYHOLDERS@@ + (keyholder_id - 1)) * 12
           + (key_log_time - @w0) DIV 604800 + 1 AS tid
    FROM vorn_access_point_log
    WHERE keyholder_id IS NOT NULL AND access_point_id IS NOT NULL
  ) r
) t
WHERE CRC32(CONCAT('c', tid)) % 10 <> 0;

INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id)
SELECT transaction_id, ((transaction_id - 1) DIV 12) DIV @@KEYHOLDERS@@ + 1, ((transaction_id - 1) DIV 12) % @@KEYHOLDERS@@ + 1
FROM vorn_transaction;

INSERT INTO bench_open_ids SELECT access_point_log_id FROM vorn_access_point_log WHERE transaction_id IS NULL;

ANALYZE TABLE vorn_access_point_log, vorn_transaction, vorn_transaction_schedule, bench_open_ids;
