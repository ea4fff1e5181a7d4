-- The revision of the content that anyone may read (professions, halls,
-- career worlds, the questionnaire). Every write to those tables raises it in
-- its own transaction, whoever writes, so a reader that finds the revision
-- unchanged knows the rows are too. The database id tells databases apart
-- whose revisions happen to agree.
CREATE TABLE content_revision (
    id INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),
    database_id TEXT NOT NULL,
    revision INTEGER NOT NULL
);

INSERT INTO content_revision (id, database_id, revision) VALUES (1, lower(hex(randomblob(16))), 0);

CREATE TRIGGER professions_insert_revision AFTER INSERT ON professions
BEGIN UPDATE content_revision SET revision = revision + 1; END;
CREATE TRIGGER professions_update_revision AFTER UPDATE ON professions
BEGIN UPDATE content_revision SET revision = revision + 1; END;
CREATE TRIGGER professions_delete_revision AFTER DELETE ON professions
BEGIN UPDATE content_revision SET revision = revision + 1; END;

CREATE TRIGGER halls_insert_revision AFTER INSERT ON halls
BEGIN UPDATE content_revision SET revision = revision + 1; END;
CREATE TRIGGER halls_update_revision AFTER UPDATE ON halls
BEGIN UPDATE content_revision SET revision = revision + 1; END;
CREATE TRIGGER halls_delete_revision AFTER DELETE ON halls
BEGIN UPDATE content_revision SET revision = revision + 1; END;

CREATE TRIGGER career_worlds_insert_revision AFTER INSERT ON career_worlds
BEGIN UPDATE content_revision SET revision = revision + 1; END;
CREATE TRIGGER career_worlds_update_revision AFTER UPDATE ON career_worlds
BEGIN UPDATE content_revision SET revision = revision + 1; END;
CREATE TRIGGER career_worlds_delete_revision AFTER DELETE ON career_worlds
BEGIN UPDATE content_revision SET revision = revision + 1; END;

CREATE TRIGGER assessment_questionnaire_insert_revision AFTER INSERT ON assessment_questionnaire
BEGIN UPDATE content_revision SET revision = revision + 1; END;
CREATE TRIGGER assessment_questionnaire_update_revision AFTER UPDATE ON assessment_questionnaire
BEGIN UPDATE content_revision SET revision = revision + 1; END;
CREATE TRIGGER assessment_questionnaire_delete_revision AFTER DELETE ON assessment_questionnaire
BEGIN UPDATE content_revision SET revision = revision + 1; END;
