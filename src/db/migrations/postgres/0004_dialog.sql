-- The booth dialog tree, a large document read only for a single profession.
ALTER TABLE professions ADD COLUMN dialog JSONB;
