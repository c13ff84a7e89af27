-- Settings overrides with their history, and the operators' views and layouts.

-- A missing row means "inherited", never "empty". The system scope uses the
-- all-zero id because a key column cannot be NULL.
CREATE TABLE settings_overrides (
  scope_kind text        NOT NULL
             CHECK (scope_kind IN ('system', 'profile', 'group', 'camera', 'pool', 'zone', 'user')),
  scope_id   uuid        NOT NULL DEFAULT '00000000-0000-0000-0000-000000000000',
  param_key  text        NOT NULL,
  value      jsonb       NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT now(),
  updated_by uuid        REFERENCES users (id) ON DELETE SET NULL,
  PRIMARY KEY (scope_kind, scope_id, param_key),
  CONSTRAINT settings_system_scope_id
    CHECK (scope_kind <> 'system' OR scope_id = '00000000-0000-0000-0000-000000000000')
);

CREATE TABLE config_history (
  id         bigint      GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  ts         timestamptz NOT NULL DEFAULT now(),
  user_id    uuid        REFERENCES users (id) ON DELETE SET NULL,
  scope_kind text        NOT NULL,
  scope_id   uuid        NOT NULL,
  param_key  text        NOT NULL,
  old_value  jsonb,
  new_value  jsonb,
  comment    text
);

CREATE INDEX config_history_ts_idx ON config_history (ts DESC);
CREATE INDEX config_history_scope_idx ON config_history (scope_kind, scope_id, ts DESC);

CREATE TABLE views (
  id         uuid        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
  name       text        NOT NULL,
  owner_id   uuid        REFERENCES users (id) ON DELETE CASCADE,
  cols       smallint    NOT NULL,
  rows       smallint    NOT NULL,
  cells      jsonb       NOT NULL DEFAULT '[]',
  is_default boolean     NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

-- One default per owner; shared views have a NULL owner, which a unique index
-- on owner_id would never see as equal, hence the second index on a constant.
CREATE UNIQUE INDEX views_one_default_per_owner ON views (owner_id)
  WHERE is_default AND owner_id IS NOT NULL;
CREATE UNIQUE INDEX views_one_shared_default ON views ((true))
  WHERE is_default AND owner_id IS NULL;

CREATE TABLE user_layouts (
  user_id    uuid        NOT NULL PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
  cols       smallint    NOT NULL,
  rows       smallint    NOT NULL,
  cells      jsonb       NOT NULL DEFAULT '[]',
  updated_at timestamptz NOT NULL DEFAULT now()
);
