-- A profession's task inside its career world.
ALTER TABLE professions ADD COLUMN career_world_task JSONB;
