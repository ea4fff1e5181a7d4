-- The revision of each group's code list: the group and its invite codes.
-- Every row written in either raises its group's revision in the writer's own
-- transaction, whoever writes, so a reader that finds it unchanged knows the
-- list is too. A group without a row has no revision, and its list is read
-- every time.
CREATE TABLE group_revisions (
    group_id TEXT NOT NULL PRIMARY KEY,
    revision BIGINT NOT NULL
);

INSERT INTO group_revisions (group_id, revision) SELECT id, 1 FROM groups;

-- The argument names the column that holds the group's id. The revision rows
-- are those of the written table's own schema, whatever the search path of the
-- session that writes; a TRUNCATE raises every group's.
CREATE FUNCTION raise_group_revision() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    bump text;
    old_id text;
    new_id text;
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        EXECUTE format('UPDATE %I.group_revisions SET revision = revision + 1', TG_TABLE_SCHEMA);
        RETURN NULL;
    END IF;
    bump := format('INSERT INTO %1$I.group_revisions AS r (group_id, revision) VALUES ($1, 1) '
                   'ON CONFLICT (group_id) DO UPDATE SET revision = r.revision + 1', TG_TABLE_SCHEMA);
    IF TG_OP <> 'INSERT' THEN
        old_id := to_jsonb(OLD) ->> TG_ARGV[0];
        EXECUTE bump USING old_id;
    END IF;
    IF TG_OP <> 'DELETE' THEN
        new_id := to_jsonb(NEW) ->> TG_ARGV[0];
        IF new_id IS DISTINCT FROM old_id THEN
            EXECUTE bump USING new_id;
        END IF;
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER groups_group_revision AFTER INSERT OR UPDATE OR DELETE ON groups
    FOR EACH ROW EXECUTE FUNCTION raise_group_revision('id');
CREATE TRIGGER groups_truncate_group_revision AFTER TRUNCATE ON groups
    FOR EACH STATEMENT EXECUTE FUNCTION raise_group_revision('id');
CREATE TRIGGER invite_codes_group_revision AFTER INSERT OR UPDATE OR DELETE ON invite_codes
    FOR EACH ROW EXECUTE FUNCTION raise_group_revision('group_id');
CREATE TRIGGER invite_codes_truncate_group_revision AFTER TRUNCATE ON invite_codes
    FOR EACH STATEMENT EXECUTE FUNCTION raise_group_revision('group_id');
