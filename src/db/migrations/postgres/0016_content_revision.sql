-- The revision of the content that anyone may read (professions, halls,
-- career worlds, the questionnaire). Every statement that writes those tables
-- raises it in its own transaction, whoever writes, so a reader that finds
-- the revision unchanged knows the rows are too. The database id tells
-- databases apart whose revisions happen to agree.
CREATE TABLE content_revision (
    id INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),
    database_id TEXT NOT NULL,
    revision BIGINT NOT NULL
);

INSERT INTO content_revision (id, database_id, revision) VALUES (1, gen_random_uuid()::text, 0);

-- The revision row of the written table's own schema, whatever the search
-- path of the session that writes.
CREATE FUNCTION raise_content_revision() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE format('UPDATE %I.content_revision SET revision = revision + 1 WHERE id = 1', TG_TABLE_SCHEMA);
    RETURN NULL;
END
$$;

CREATE TRIGGER professions_revision AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON professions
    FOR EACH STATEMENT EXECUTE FUNCTION raise_content_revision();
CREATE TRIGGER halls_revision AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON halls
    FOR EACH STATEMENT EXECUTE FUNCTION raise_content_revision();
CREATE TRIGGER career_worlds_revision AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON career_worlds
    FOR EACH STATEMENT EXECUTE FUNCTION raise_content_revision();
CREATE TRIGGER assessment_questionnaire_revision AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
    ON assessment_questionnaire FOR EACH STATEMENT EXECUTE FUNCTION raise_content_revision();
