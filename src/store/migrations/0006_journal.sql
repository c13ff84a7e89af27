-- Event journal and audit log. No foreign keys: entries outlive what they name.

CREATE TABLE events (
  id          bigint      GENERATED ALWAYS AS IDENTITY,
  ts          timestamptz NOT NULL,
  ts_end      timestamptz,
  type        text        NOT NULL,
  camera_id   uuid,
  severity    text        NOT NULL DEFAULT 'info'
              CHECK (severity IN ('info', 'warning', 'alarm', 'critical')),
  payload     jsonb       NOT NULL DEFAULT '{}'::jsonb,
  ack_by      uuid,
  ack_at      timestamptz,
  ack_comment text,
  PRIMARY KEY (id, ts)
) PARTITION BY RANGE (ts);

CREATE INDEX events_camera_time_idx ON events (camera_id, ts DESC);
CREATE INDEX events_type_time_idx ON events (type, ts DESC);
CREATE INDEX events_unacked_idx ON events (ts DESC)
  WHERE ack_at IS NULL AND severity IN ('alarm', 'critical');

-- Entries are never changed; only the purge of old entries removes rows.
CREATE TABLE audit_log (
  id          bigint      GENERATED ALWAYS AS IDENTITY,
  ts          timestamptz NOT NULL DEFAULT now(),
  user_id     uuid,
  username    text        NOT NULL DEFAULT '',
  action      text        NOT NULL,
  object_type text        NOT NULL DEFAULT '',
  object_id   text        NOT NULL DEFAULT '',
  ip          inet,
  result      text        NOT NULL DEFAULT 'ok' CHECK (result IN ('ok', 'denied', 'error')),
  details     jsonb       NOT NULL DEFAULT '{}'::jsonb,
  PRIMARY KEY (id, ts)
) PARTITION BY RANGE (ts);

CREATE INDEX audit_user_time_idx ON audit_log (user_id, ts DESC);
CREATE INDEX audit_action_time_idx ON audit_log (action, ts DESC);
