-- Metadata of the two booth images; the files live in the content store.
ALTER TABLE professions ADD COLUMN logo_content_hash TEXT;
ALTER TABLE professions ADD COLUMN logo_content_type TEXT;
ALTER TABLE professions ADD COLUMN logo_file_path TEXT;
ALTER TABLE professions ADD COLUMN ad_content_hash TEXT;
ALTER TABLE professions ADD COLUMN ad_content_type TEXT;
ALTER TABLE professions ADD COLUMN ad_file_path TEXT;
