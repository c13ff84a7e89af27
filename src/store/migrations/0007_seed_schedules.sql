-- The two built-in schedules. Their ids are fixed so that a configuration
-- backup taken on one server restores onto another.

INSERT INTO schedules (id, name, grid) VALUES
  ('c1a5c0de-0000-4000-8000-000000000001', 'Круглосуточно', repeat('c', 672)),
  -- Monday to Friday: "c" from 08:00 to 19:00 (quarter-hours 32 to 75), "m"
  -- otherwise; Saturday and Sunday "m" all day.
  ('c1a5c0de-0000-4000-8000-000000000002', 'Рабочее время',
   repeat(repeat('m', 32) || repeat('c', 44) || repeat('m', 20), 5) || repeat('m', 2 * 96));
