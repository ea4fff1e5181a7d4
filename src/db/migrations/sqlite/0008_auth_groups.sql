-- Password logins, teachers, groups and their invite codes.
INSERT OR IGNORE INTO roles (id, slug, name) VALUES (3, 'teacher', 'Teacher');

ALTER TABLE users ADD COLUMN password_hash TEXT NOT NULL DEFAULT '';

CREATE UNIQUE INDEX IF NOT EXISTS idx_users_username_ci ON users (username COLLATE NOCASE);

CREATE TABLE groups (
    id TEXT NOT NULL PRIMARY KEY,
    name TEXT NOT NULL,
    created_by TEXT NOT NULL REFERENCES users (user_id),
    created_at TEXT NOT NULL
);

CREATE TABLE invite_codes (
    code TEXT NOT NULL PRIMARY KEY,
    group_id TEXT NOT NULL REFERENCES groups (id),
    created_by TEXT NOT NULL REFERENCES users (user_id),
    created_at TEXT NOT NULL,
    expires_at TEXT,
    max_uses INTEGER,
    use_count INTEGER NOT NULL DEFAULT 0,
    revoked INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_invite_codes_group ON invite_codes (group_id);
CREATE INDEX IF NOT EXISTS idx_groups_created_by ON groups (created_by);
