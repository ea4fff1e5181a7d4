-- Career-world scene packages, and the professions that may point to one.
CREATE TABLE career_worlds (
    slug TEXT NOT NULL PRIMARY KEY,
    version TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    file_path TEXT NOT NULL,
    uploaded_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE professions (
    slug TEXT NOT NULL PRIMARY KEY,
    title TEXT NOT NULL,
    description TEXT NOT NULL,
    stats JSONB NOT NULL,
    reward JSONB,
    career_world_scene_slug TEXT REFERENCES career_worlds (slug)
);
