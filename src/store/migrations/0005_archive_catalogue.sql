-- The segment catalogue with its export leases and protection windows, and the
-- triggers that keep pool usage and event protection right whoever writes.

-- No foreign keys: segment rows outlive the cameras and pools they name.
-- Monthly partitions are created by the server, not here.
CREATE TABLE segments (
  id                    bigint      GENERATED ALWAYS AS IDENTITY,
  camera_id             uuid        NOT NULL,
  pool_id               uuid        NOT NULL,
  role                  text        NOT NULL DEFAULT 'main',
  ts_start              timestamptz NOT NULL,
  ts_end                timestamptz NOT NULL,
  path                  text        NOT NULL,
  size_bytes            bigint      NOT NULL,
  frame_count           integer     NOT NULL DEFAULT 0,
  keyframes             integer     NOT NULL DEFAULT 0,
  protected             boolean     NOT NULL DEFAULT false,
  created_at            timestamptz NOT NULL DEFAULT now(),
  active                boolean     NOT NULL DEFAULT false,
  protection_suppressed boolean     NOT NULL DEFAULT false,
  audio_ms              integer[],
  PRIMARY KEY (id, ts_start)
) PARTITION BY RANGE (ts_start);

CREATE INDEX segments_camera_time_idx ON segments (camera_id, ts_start);
CREATE INDEX segments_time_brin_idx ON segments USING brin (ts_start);
CREATE INDEX segments_protected_idx ON segments (camera_id, ts_start) WHERE protected;
-- One file, one row: reconciliation and recording may insert the same file at once.
CREATE UNIQUE INDEX segments_file_idx ON segments (camera_id, ts_start, path);

CREATE TABLE export_leases (
  job_id     uuid        NOT NULL,
  segment_id bigint      NOT NULL,
  ts_start   timestamptz NOT NULL,
  expires_at timestamptz NOT NULL,
  PRIMARY KEY (job_id, segment_id, ts_start)
);

CREATE INDEX export_leases_source ON export_leases (segment_id, ts_start, expires_at);
CREATE INDEX export_leases_expiry ON export_leases (expires_at);

CREATE TABLE archive_protection_windows (
  id          bigint      GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  camera_id   uuid        NOT NULL REFERENCES cameras (id) ON DELETE CASCADE,
  reaction_id uuid        NOT NULL REFERENCES reactions (id) ON DELETE CASCADE,
  ts_from     timestamptz NOT NULL,
  ts_to       timestamptz NOT NULL,
  last_error  text,
  failed_at   timestamptz,
  CHECK (ts_to > ts_from)
);

CREATE INDEX archive_protection_camera ON archive_protection_windows (camera_id, ts_to, ts_from);

-- Protected-recordings quota of a pool in percent: the pool's override, else
-- the system's, else 20 (the registry default; keep the two equal). 0: no limit.
CREATE FUNCTION archive_protection_quota(p uuid) RETURNS integer
LANGUAGE plpgsql STABLE AS $$
DECLARE
  stored jsonb;
  q integer;
BEGIN
  -- Pick the row first and convert afterwards, so that a bad system value
  -- never fails a pool that overrides it.
  SELECT o.value INTO stored
    FROM settings_overrides o
   WHERE o.param_key = 'storage.protected_quota_percent'
     AND ((o.scope_kind = 'pool' AND o.scope_id = p)
          OR (o.scope_kind = 'system' AND o.scope_id = '00000000-0000-0000-0000-000000000000'))
   ORDER BY (o.scope_kind = 'pool') DESC
   LIMIT 1;
  IF NOT FOUND THEN
    RETURN 20;
  END IF;
  q := (stored #>> '{}')::integer;
  IF q IS NULL OR q < 0 OR q > 90 THEN
    RAISE EXCEPTION 'неверная квота защищённых записей';
  END IF;
  RETURN q;
END
$$;

-- Records only transitions; the first failure time stays for diagnosis.
CREATE FUNCTION archive_protection_failure(cam uuid, a timestamptz, b timestamptz, message text)
RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  WITH changed AS (
    UPDATE archive_protection_windows w
       SET last_error = message,
           failed_at = coalesce(w.failed_at, now())
     WHERE w.camera_id = cam
       AND w.ts_from < b
       AND w.ts_to > a
       AND w.last_error IS DISTINCT FROM message
    RETURNING w.reaction_id
  )
  UPDATE reactions r
     SET last_error = message
   WHERE r.id IN (SELECT c.reaction_id FROM changed c);
END
$$;

-- Decides whether a new or grown segment becomes protected by a window.
CREATE FUNCTION archive_apply_event_protection() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  moved boolean := TG_OP = 'UPDATE' AND NEW.pool_id IS DISTINCT FROM OLD.pool_id;
  usage_total numeric := 0;
  usage_protected numeric := 0;
  projected_total numeric;
  projected_protected numeric;
  q integer;
  failure text;
BEGIN
  IF moved THEN
    -- Both usage rows, locked in ascending pool id, so that two moves in
    -- opposite directions cannot deadlock.
    INSERT INTO archive_pool_usage (pool_id)
      SELECT sp.id FROM storage_pools sp WHERE sp.id IN (OLD.pool_id, NEW.pool_id) ORDER BY sp.id
      ON CONFLICT (pool_id) DO NOTHING;
    PERFORM 1 FROM archive_pool_usage u
      WHERE u.pool_id IN (OLD.pool_id, NEW.pool_id)
      ORDER BY u.pool_id
      FOR UPDATE;
  END IF;

  -- An operator took protection away: windows never apply again.
  IF NEW.protection_suppressed THEN
    RETURN NEW;
  END IF;

  IF TG_OP = 'UPDATE' THEN
    -- An operator's protect or unprotect, or a re-cataloguing that does not
    -- grow the file, never re-protects history.
    IF NEW.protected IS DISTINCT FROM OLD.protected THEN
      RETURN NEW;
    END IF;
    IF NEW.ts_end <= OLD.ts_end AND NEW.size_bytes <= OLD.size_bytes AND NOT moved THEN
      RETURN NEW;
    END IF;
  ELSE
    -- The speculative half of an insert-or-update: the update that follows is
    -- judged by itself.
    IF EXISTS (SELECT 1 FROM segments s
                WHERE s.camera_id = NEW.camera_id
                  AND s.ts_start = NEW.ts_start
                  AND s.path = NEW.path) THEN
      RETURN NEW;
    END IF;
  END IF;

  IF NOT EXISTS (SELECT 1 FROM archive_protection_windows w
                  WHERE w.camera_id = NEW.camera_id
                    AND w.ts_from < NEW.ts_end
                    AND w.ts_to > NEW.ts_start) THEN
    RETURN NEW;
  END IF;

  INSERT INTO archive_pool_usage (pool_id)
    SELECT sp.id FROM storage_pools sp WHERE sp.id = NEW.pool_id
    ON CONFLICT (pool_id) DO NOTHING;
  SELECT u.total_bytes, u.protected_bytes INTO usage_total, usage_protected
    FROM archive_pool_usage u
   WHERE u.pool_id = NEW.pool_id
     FOR UPDATE;
  projected_total := coalesce(usage_total, 0) + NEW.size_bytes;
  projected_protected := coalesce(usage_protected, 0) + NEW.size_bytes;
  IF TG_OP = 'UPDATE' AND NOT moved THEN
    projected_total := projected_total - OLD.size_bytes;
    IF OLD.protected THEN
      projected_protected := projected_protected - OLD.size_bytes;
    END IF;
  END IF;

  BEGIN
    q := archive_protection_quota(NEW.pool_id);
    IF q > 0 AND projected_protected * 100 > projected_total * q THEN
      failure := 'Не весь интервал события защищён: исчерпана квота защищённых записей';
    END IF;
  EXCEPTION WHEN OTHERS THEN
    failure := 'Не весь интервал события защищён: настройки квоты недоступны';
  END;

  -- A quota failure never stops the recording and never takes away
  -- protection already granted.
  IF failure IS NULL THEN
    NEW.protected := true;
  ELSE
    PERFORM archive_protection_failure(NEW.camera_id, NEW.ts_start, NEW.ts_end, failure);
  END IF;
  RETURN NEW;
END
$$;

CREATE TRIGGER archive_event_protection
  BEFORE INSERT OR UPDATE ON segments
  FOR EACH ROW EXECUTE FUNCTION archive_apply_event_protection();

-- The usage row's foreign key refuses a segment of a pool that does not exist.
CREATE FUNCTION archive_track_pool_usage() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP IN ('UPDATE', 'DELETE') THEN
    UPDATE archive_pool_usage u
       SET total_bytes = u.total_bytes - OLD.size_bytes,
           protected_bytes = u.protected_bytes
                             - CASE WHEN OLD.protected THEN OLD.size_bytes ELSE 0 END
     WHERE u.pool_id = OLD.pool_id;
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE') THEN
    INSERT INTO archive_pool_usage AS u (pool_id, total_bytes, protected_bytes)
      VALUES (NEW.pool_id, NEW.size_bytes,
              CASE WHEN NEW.protected THEN NEW.size_bytes ELSE 0 END)
      ON CONFLICT (pool_id) DO UPDATE
        SET total_bytes = u.total_bytes + EXCLUDED.total_bytes,
            protected_bytes = u.protected_bytes + EXCLUDED.protected_bytes;
    -- Only a sealed protected file retires the error-free windows it covers
    -- wholly; windows with gaps or failures stay.
    IF NEW.protected AND NOT NEW.active THEN
      DELETE FROM archive_protection_windows w
       WHERE w.camera_id = NEW.camera_id
         AND w.last_error IS NULL
         AND w.ts_from >= NEW.ts_start
         AND w.ts_to <= NEW.ts_end;
    END IF;
  END IF;
  RETURN NULL;
END
$$;

CREATE TRIGGER archive_pool_usage
  AFTER INSERT OR UPDATE OR DELETE ON segments
  FOR EACH ROW EXECUTE FUNCTION archive_track_pool_usage();

-- Statement triggers are not inherited: the server attaches this one to every
-- segment partition it creates as well.
CREATE FUNCTION archive_reset_pool_usage() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  UPDATE archive_pool_usage u
     SET total_bytes = coalesce(t.total, 0),
         protected_bytes = coalesce(t.protected, 0)
    FROM archive_pool_usage k
    LEFT JOIN (SELECT s.pool_id,
                      sum(s.size_bytes) AS total,
                      sum(s.size_bytes) FILTER (WHERE s.protected) AS protected
                 FROM segments s
                GROUP BY s.pool_id) t ON t.pool_id = k.pool_id
   WHERE u.pool_id = k.pool_id;
  RETURN NULL;
END
$$;

CREATE TRIGGER archive_pool_usage_truncate
  AFTER TRUNCATE ON segments
  FOR EACH STATEMENT EXECUTE FUNCTION archive_reset_pool_usage();
