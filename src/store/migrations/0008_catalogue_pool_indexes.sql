-- Per-pool reads of the catalogue (a pool's cameras and their oldest files
-- for retention, a camera's files on one pool for reconciliation, a pool's
-- byte total) would otherwise read every row of every pool. The size rides
-- along so that a pool's total can come from the index alone.
CREATE INDEX segments_pool_camera_time_idx ON segments (pool_id, camera_id, ts_start)
  INCLUDE (size_bytes);
