-- A small sample access-control database, for the demo and for trying the
-- tool by hand. Load it into an empty database:
--
--   mariadb -e 'CREATE DATABASE vorn' && mariadb vorn < demo/sample.sql
--
-- Times are Unix seconds counted back from midnight UTC of the day it is
-- loaded, so the rows always lie in the last weeks; everything else is the
-- same on every load.
--
--   keyholders kh-01 .. kh-40, locks door-01 .. door-12
--   transactions: one per keyholder and week for the last 13 weeks, each
--     scheduled at the doors that keyholder may open (door-12 at none);
--     keyholders kh-08, kh-16, ... have none in odd weeks
--   log: 3000 rows every half hour or so over the last 62 days, and 200
--     older rows 75 to 83 days back (outside the default ten weeks);
--     every 23rd row is notification 24, every 97th has no keyholder,
--     every 89th no lock, and every 6th is already linked

CREATE TABLE vorn_access_point_log (
  access_point_log_id BIGINT NOT NULL,
  log_notification_id INT NULL,
  keyholder_id VARCHAR(64) NULL,
  access_point_id VARCHAR(64) NULL,
  key_log_time BIGINT NULL,
  transaction_id VARCHAR(64) NULL,
  PRIMARY KEY (access_point_log_id),
  KEY log_time (key_log_time, access_point_log_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE vorn_transaction (
  transaction_id VARCHAR(64) NOT NULL,
  transaction_date_start BIGINT NULL,
  transaction_date_end BIGINT NULL,
  PRIMARY KEY (transaction_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE vorn_transaction_schedule (
  transaction_schedule_id BIGINT NOT NULL AUTO_INCREMENT,
  transaction_id VARCHAR(64) NULL,
  access_point_id VARCHAR(64) NULL,
  user_id VARCHAR(64) NULL,
  PRIMARY KEY (transaction_schedule_id),
  KEY lock_user (access_point_id, user_id),
  KEY transaction (transaction_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

SET @now := UNIX_TIMESTAMP() - UNIX_TIMESTAMP() % 86400;

-- Numbers 1 .. 3200 to generate rows from; dropped at the end.
CREATE TABLE sample_seq (n INT NOT NULL PRIMARY KEY);
INSERT INTO sample_seq (n)
  WITH d (n) AS (SELECT 0 UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3
                 UNION ALL SELECT 4 UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7
                 UNION ALL SELECT 8 UNION ALL SELECT 9)
  SELECT 1 + a.n + 10 * b.n + 100 * c.n + 1000 * e.n AS n
  FROM d a, d b, d c, d e
  WHERE a.n + 10 * b.n + 100 * c.n + 1000 * e.n < 3200;

-- Keyholder k, week w (0 = the week up to @now).
INSERT INTO vorn_transaction (transaction_id, transaction_date_start, transaction_date_end)
  SELECT CONCAT('tx-', LPAD(k.n, 2, '0'), '-w', LPAD(w.n - 1, 2, '0')),
         @now - w.n * 604800,
         @now - (w.n - 1) * 604800 - 1
  FROM sample_seq k JOIN sample_seq w
  WHERE k.n <= 40 AND w.n <= 13 AND NOT (k.n % 8 = 0 AND (w.n - 1) % 2 = 1);

INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id)
  SELECT t.transaction_id, CONCAT('door-', LPAD(d.n, 2, '0')),
         CONCAT('kh-', SUBSTRING(t.transaction_id, 4, 2))
  FROM vorn_transaction t JOIN sample_seq d
  WHERE d.n <= 11 AND (d.n + SUBSTRING(t.transaction_id, 4, 2)) % 4 != 0
  ORDER BY t.transaction_id, d.n;

INSERT INTO vorn_access_point_log
    (access_point_log_id, log_notification_id, keyholder_id, access_point_id, key_log_time,
     transaction_id)
  SELECT 100000 + n,
         CASE WHEN n % 23 = 0 THEN 24 WHEN n % 5 = 0 THEN 2 ELSE 1 END,
         CASE WHEN n % 97 = 0 THEN NULL ELSE CONCAT('kh-', LPAD(1 + n * 7 % 40, 2, '0')) END,
         CASE WHEN n % 89 = 0 THEN NULL ELSE CONCAT('door-', LPAD(1 + n * 5 % 12, 2, '0')) END,
         CASE WHEN n <= 3000 THEN @now - n * 1800 + n * 797 % 1200
              ELSE @now - 75 * 86400 - (n - 3000) * 3600 END,
         NULL
  FROM sample_seq;

-- Rows an earlier run already linked.
UPDATE vorn_access_point_log l
  JOIN vorn_transaction_schedule s
    ON s.access_point_id = l.access_point_id AND s.user_id = l.keyholder_id
  JOIN vorn_transaction t
    ON t.transaction_id = s.transaction_id
   AND l.key_log_time BETWEEN t.transaction_date_start AND t.transaction_date_end
  SET l.transaction_id = t.transaction_id
  WHERE l.access_point_log_id % 6 = 0;

DROP TABLE sample_seq;
