-- Accounts, roles and sessions.

CREATE TABLE users (
  id            uuid        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
  username      text        NOT NULL,
  password_hash text        NOT NULL,
  full_name     text        NOT NULL DEFAULT '',
  email         text        NOT NULL DEFAULT '',
  totp_secret   bytea,
  enabled       boolean     NOT NULL DEFAULT true,
  created_at    timestamptz NOT NULL DEFAULT now(),
  last_login_at timestamptz,
  failed_logins integer     NOT NULL DEFAULT 0,
  locked_until  timestamptz,
  all_cameras   boolean     NOT NULL DEFAULT false,
  auth_version  bigint      NOT NULL DEFAULT 1
);

-- Sign-in names are unique whatever their letter case.
CREATE UNIQUE INDEX users_username_key ON users (lower(username));

CREATE TABLE roles (
  id          uuid        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
  name        text        NOT NULL UNIQUE,
  builtin     boolean     NOT NULL DEFAULT false,
  permissions jsonb       NOT NULL DEFAULT '{}'::jsonb,
  created_at  timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE user_roles (
  user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  role_id uuid NOT NULL REFERENCES roles (id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, role_id)
);

CREATE TABLE sessions (
  token_hash bytea       NOT NULL PRIMARY KEY,
  user_id    uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now(),
  expires_at timestamptz NOT NULL,
  last_seen  timestamptz NOT NULL DEFAULT now(),
  ip         inet,
  user_agent text        NOT NULL DEFAULT ''
);

CREATE INDEX sessions_user_idx ON sessions (user_id);
CREATE INDEX sessions_expires_idx ON sessions (expires_at);

-- Access revision: sign-in and session checks compare auth_version with the
-- value they read before, so every change of what a user may do raises it.

-- Shared by user_roles and user_cameras: both carry user_id.
CREATE FUNCTION bump_user_access_version() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    UPDATE users SET auth_version = auth_version + 1 WHERE id = OLD.user_id;
    RETURN NULL;
  END IF;
  UPDATE users SET auth_version = auth_version + 1 WHERE id = NEW.user_id;
  IF TG_OP = 'UPDATE' AND OLD.user_id IS DISTINCT FROM NEW.user_id THEN
    UPDATE users SET auth_version = auth_version + 1 WHERE id = OLD.user_id;
  END IF;
  RETURN NULL;
END
$$;

CREATE TRIGGER role_assignment_version
  AFTER INSERT OR UPDATE OR DELETE ON user_roles
  FOR EACH ROW EXECUTE FUNCTION bump_user_access_version();

-- A deleted role needs nothing here: the cascade on user_roles bumps each holder.
CREATE FUNCTION bump_role_access_version() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  UPDATE users SET auth_version = auth_version + 1
   WHERE id IN (SELECT ur.user_id FROM user_roles ur WHERE ur.role_id IN (OLD.id, NEW.id));
  RETURN NULL;
END
$$;

CREATE TRIGGER role_access_version
  AFTER UPDATE ON roles
  FOR EACH ROW EXECUTE FUNCTION bump_role_access_version();

CREATE FUNCTION bump_account_access_version() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  NEW.auth_version := OLD.auth_version + 1;
  RETURN NEW;
END
$$;

-- Counters, lockout and the last sign-in change often and grant nothing.
CREATE TRIGGER account_access_version
  BEFORE UPDATE ON users
  FOR EACH ROW
  WHEN ((OLD.enabled, OLD.all_cameras, OLD.password_hash)
        IS DISTINCT FROM (NEW.enabled, NEW.all_cameras, NEW.password_hash))
  EXECUTE FUNCTION bump_account_access_version();
