-- Booth placement of a profession in the fair; all NULL without a booth.
ALTER TABLE professions ADD COLUMN booth_x DOUBLE PRECISION;
ALTER TABLE professions ADD COLUMN booth_y DOUBLE PRECISION;
ALTER TABLE professions ADD COLUMN booth_z DOUBLE PRECISION;
ALTER TABLE professions ADD COLUMN booth_rot_y DOUBLE PRECISION;
ALTER TABLE professions ADD COLUMN booth_avatar_id TEXT;
