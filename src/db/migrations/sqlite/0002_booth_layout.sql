-- Booth placement of a profession in the fair; all NULL without a booth.
ALTER TABLE professions ADD COLUMN booth_x REAL;
ALTER TABLE professions ADD COLUMN booth_y REAL;
ALTER TABLE professions ADD COLUMN booth_z REAL;
ALTER TABLE professions ADD COLUMN booth_rot_y REAL;
ALTER TABLE professions ADD COLUMN booth_avatar_id TEXT;
