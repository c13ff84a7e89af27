-- Reaction rules.

CREATE TABLE reactions (
  id            uuid        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
  name          text        NOT NULL,
  enabled       boolean     NOT NULL DEFAULT true,
  event_type    text        NOT NULL,
  cameras       uuid[]      NOT NULL DEFAULT '{}',
  days          smallint[]  NOT NULL DEFAULT '{}',
  from_minute   smallint    NOT NULL DEFAULT 0,
  to_minute     smallint    NOT NULL DEFAULT 1440,
  action        text        NOT NULL,
  params        jsonb       NOT NULL DEFAULT '{}',
  cooldown_sec  integer     NOT NULL DEFAULT 60,
  last_fired_at timestamptz,
  fired_count   bigint      NOT NULL DEFAULT 0,
  last_error    text,
  created_at    timestamptz NOT NULL DEFAULT now(),
  updated_at    timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX reactions_event ON reactions (event_type) WHERE enabled;
