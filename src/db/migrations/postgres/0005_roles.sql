-- The fixed role catalogue and which account holds which role.
CREATE TABLE roles (
    id SMALLINT NOT NULL PRIMARY KEY,
    slug TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL
);

INSERT INTO roles (id, slug, name) VALUES (1, 'student', 'Student');
INSERT INTO roles (id, slug, name) VALUES (2, 'admin', 'Admin');

CREATE TABLE user_roles (
    user_id TEXT NOT NULL,
    role_id SMALLINT NOT NULL REFERENCES roles (id),
    PRIMARY KEY (user_id, role_id)
);
