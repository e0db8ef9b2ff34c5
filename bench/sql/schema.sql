-- The three Vorn tables with the keys a real installation plausibly has.
CREATE TABLE vorn_access_point_log (
  access_point_log_id BIGINT NOT NULL,
  log_notification_id INT NULL,
  keyholder_id INT NULL,
  access_point_id INT NULL,
  key_log_time BIGINT NULL,
  transaction_id BIGINT NULL,
  PRIMARY KEY (access_point_log_id),
  KEY key_log_time (key_log_time)
) ENGINE=InnoDB;

CREATE TABLE vorn_transaction (
  transaction_id BIGINT NOT NULL,
  transaction_date_start BIGINT NULL,
  transaction_date_end BIGINT NULL,
  PRIMARY KEY (transaction_id)
) ENGINE=InnoDB;

CREATE TABLE vorn_transaction_schedule (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  transaction_id BIGINT NULL,
  access_point_id INT NULL,
  user_id INT NULL,
  KEY access_point_user (access_point_id, user_id),
  KEY transaction_id (transaction_id)
) ENGINE=InnoDB;

-- The rows that are open before any pass: each run starts from this state.
CREATE TABLE bench_open_ids (id BIGINT NOT NULL PRIMARY KEY) ENGINE=InnoDB;
