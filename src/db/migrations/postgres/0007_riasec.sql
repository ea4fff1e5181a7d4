-- The RIASEC code of a profession, such as {"code":"RIC"}.
ALTER TABLE professions ADD COLUMN riasec JSONB;
