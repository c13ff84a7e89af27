-- Storage pools, schedules, cameras with their streams and tours, and the
-- per-camera rights of users.

CREATE TABLE storage_pools (
  id          uuid        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
  name        text        NOT NULL UNIQUE,
  path        text        NOT NULL UNIQUE,
  quota_bytes bigint,
  priority    integer     NOT NULL DEFAULT 50,
  state       text        NOT NULL DEFAULT 'online'
              CHECK (state IN ('online', 'degraded', 'offline', 'disabled')),
  last_error  text,
  created_at  timestamptz NOT NULL DEFAULT now(),
  is_default  boolean     NOT NULL DEFAULT false,
  volume_id   text
);

-- The default is a stored flag; the index keeps it single even against
-- writes that bypass the server.
CREATE UNIQUE INDEX storage_pools_one_default ON storage_pools (is_default) WHERE is_default;
CREATE UNIQUE INDEX storage_pools_volume_id ON storage_pools (volume_id)
  WHERE volume_id IS NOT NULL;

-- Running byte totals per pool, kept by the triggers on segments, so that a
-- quota check reads one row instead of summing the archive.
CREATE TABLE archive_pool_usage (
  pool_id         uuid   NOT NULL PRIMARY KEY REFERENCES storage_pools (id) ON DELETE CASCADE,
  total_bytes     bigint NOT NULL DEFAULT 0 CHECK (total_bytes >= 0),
  protected_bytes bigint NOT NULL DEFAULT 0 CHECK (protected_bytes >= 0)
);

CREATE TABLE schedules (
  id         uuid        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
  name       text        NOT NULL UNIQUE,
  grid       text        NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT schedules_grid_len CHECK (char_length(grid) = 672),
  CONSTRAINT schedules_grid_chars CHECK (grid ~ '^[-cme]*$')
);

-- Never read or written by the server; kept so the cameras' references stand.
CREATE TABLE camera_groups (
  id         uuid    NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
  name       text    NOT NULL,
  parent_id  uuid    REFERENCES camera_groups (id) ON DELETE SET NULL,
  sort_order integer NOT NULL DEFAULT 0
);

CREATE TABLE config_profiles (
  id         uuid        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
  name       text        NOT NULL,
  kind       text        NOT NULL CHECK (kind IN ('recording', 'storage', 'detect', 'stream')),
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (kind, name)
);

CREATE TABLE cameras (
  id             uuid        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
  name           text        NOT NULL,
  group_id       uuid        REFERENCES camera_groups (id) ON DELETE SET NULL,
  profile_id     uuid        REFERENCES config_profiles (id) ON DELETE SET NULL,
  pool_id        uuid        REFERENCES storage_pools (id) ON DELETE SET NULL,
  host           text        NOT NULL,
  onvif_port     integer,
  mac            macaddr,
  vendor         text        NOT NULL DEFAULT '',
  model          text        NOT NULL DEFAULT '',
  firmware       text        NOT NULL DEFAULT '',
  serial         text        NOT NULL DEFAULT '',
  vendor_profile text        NOT NULL DEFAULT 'generic-onvif',
  credentials    bytea,
  enabled        boolean     NOT NULL DEFAULT true,
  state          text        NOT NULL DEFAULT 'idle'
                 CHECK (state IN ('idle', 'connecting', 'probing', 'streaming', 'degraded',
                                  'reconnecting', 'disabled')),
  state_since    timestamptz NOT NULL DEFAULT now(),
  last_error     text,
  created_at     timestamptz NOT NULL DEFAULT now(),
  updated_at     timestamptz NOT NULL DEFAULT now(),
  schedule_id    uuid        REFERENCES schedules (id) ON DELETE SET NULL,
  detect_mask    bytea,
  ptz_supported  boolean     NOT NULL DEFAULT false,
  onvif_xaddr    text        NOT NULL DEFAULT ''
);

CREATE INDEX cameras_group_idx ON cameras (group_id);
CREATE INDEX cameras_state_idx ON cameras (state) WHERE enabled;

CREATE TABLE streams (
  id           uuid        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
  camera_id    uuid        NOT NULL REFERENCES cameras (id) ON DELETE CASCADE,
  role         text        NOT NULL CHECK (role IN ('main', 'sub')),
  uri          text        NOT NULL,
  codec        text        NOT NULL DEFAULT '',
  width        integer,
  height       integer,
  fps          real,
  bitrate_kbps integer,
  has_audio    boolean     NOT NULL DEFAULT false,
  audio_codec  text        NOT NULL DEFAULT '',
  probed_at    timestamptz,
  source       text        NOT NULL DEFAULT '',
  UNIQUE (camera_id, role)
);

CREATE TABLE ptz_tours (
  id         uuid        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
  camera_id  uuid        NOT NULL REFERENCES cameras (id) ON DELETE CASCADE,
  name       text        NOT NULL,
  steps      jsonb       NOT NULL DEFAULT '[]',
  running    boolean     NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX ptz_tours_camera ON ptz_tours (camera_id);

-- Rights only narrow what the roles grant, and new grants start closed.
CREATE TABLE user_cameras (
  user_id   uuid    NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  camera_id uuid    NOT NULL REFERENCES cameras (id) ON DELETE CASCADE,
  live      boolean NOT NULL DEFAULT false,
  archive   boolean NOT NULL DEFAULT false,
  export    boolean NOT NULL DEFAULT false,
  ptz       boolean NOT NULL DEFAULT false,
  configure boolean NOT NULL DEFAULT false,
  PRIMARY KEY (user_id, camera_id)
);

CREATE INDEX user_cameras_camera_idx ON user_cameras (camera_id);

CREATE TRIGGER camera_access_version
  AFTER INSERT OR UPDATE OR DELETE ON user_cameras
  FOR EACH ROW EXECUTE FUNCTION bump_user_access_version();
