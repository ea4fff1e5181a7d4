-- The revision of each group's code list: the group and its invite codes.
-- Every write to either raises the group's revision in its own transaction,
-- whoever writes, so a reader that finds it unchanged knows the list is too.
-- A group without a row has no revision, and its list is read every time.
CREATE TABLE group_revisions (
    group_id TEXT NOT NULL PRIMARY KEY,
    revision INTEGER NOT NULL
);

INSERT INTO group_revisions (group_id, revision) SELECT id, 1 FROM groups;

CREATE TRIGGER groups_insert_group_revision AFTER INSERT ON groups
BEGIN
    INSERT INTO group_revisions (group_id, revision) VALUES (NEW.id, 1)
        ON CONFLICT (group_id) DO UPDATE SET revision = revision + 1;
END;
CREATE TRIGGER groups_update_group_revision AFTER UPDATE ON groups
BEGIN
    INSERT INTO group_revisions (group_id, revision) VALUES (OLD.id, 1)
        ON CONFLICT (group_id) DO UPDATE SET revision = revision + 1;
    INSERT INTO group_revisions (group_id, revision) SELECT NEW.id, 1 WHERE NEW.id IS NOT OLD.id
        ON CONFLICT (group_id) DO UPDATE SET revision = revision + 1;
END;
CREATE TRIGGER groups_delete_group_revision AFTER DELETE ON groups
BEGIN
    INSERT INTO group_revisions (group_id, revision) VALUES (OLD.id, 1)
        ON CONFLICT (group_id) DO UPDATE SET revision = revision + 1;
END;

CREATE TRIGGER invite_codes_insert_group_revision AFTER INSERT ON invite_codes
BEGIN
    INSERT INTO group_revisions (group_id, revision) VALUES (NEW.group_id, 1)
        ON CONFLICT (group_id) DO UPDATE SET revision = revision + 1;
END;
CREATE TRIGGER invite_codes_update_group_revision AFTER UPDATE ON invite_codes
BEGIN
    INSERT INTO group_revisions (group_id, revision) VALUES (OLD.group_id, 1)
        ON CONFLICT (group_id) DO UPDATE SET revision = revision + 1;
    INSERT INTO group_revisions (group_id, revision) SELECT NEW.group_id, 1 WHERE NEW.group_id IS NOT OLD.group_id
        ON CONFLICT (group_id) DO UPDATE SET revision = revision + 1;
END;
CREATE TRIGGER invite_codes_delete_group_revision AFTER DELETE ON invite_codes
BEGIN
    INSERT INTO group_revisions (group_id, revision) VALUES (OLD.group_id, 1)
        ON CONFLICT (group_id) DO UPDATE SET revision = revision + 1;
END;
