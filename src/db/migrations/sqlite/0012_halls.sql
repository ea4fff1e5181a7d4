-- Halls of the fair, and the hall a profession's booth stands in.
CREATE TABLE halls (
    slug TEXT NOT NULL PRIMARY KEY,
    title TEXT NOT NULL,
    floor INTEGER NOT NULL DEFAULT 0,
    max_booths INTEGER NOT NULL DEFAULT 50,
    description TEXT NOT NULL DEFAULT ''
);

CREATE INDEX halls_floor_idx ON halls (floor);

ALTER TABLE professions ADD COLUMN hall_slug TEXT REFERENCES halls (slug);
