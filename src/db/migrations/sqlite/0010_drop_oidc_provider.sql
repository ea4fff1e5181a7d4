-- Accounts without a password came from the retired external login; remove
-- them with everything that hangs on them, then the provider column.

-- Codes these accounts created, wherever they are.
DELETE FROM invite_codes
WHERE created_by IN (SELECT user_id FROM users WHERE password_hash = '');

-- Codes that other accounts created inside groups about to be deleted: they
-- still reference those groups.
DELETE FROM invite_codes
WHERE group_id IN (
    SELECT id FROM groups
    WHERE created_by IN (SELECT user_id FROM users WHERE password_hash = '')
);

DELETE FROM groups
WHERE created_by IN (SELECT user_id FROM users WHERE password_hash = '');

DELETE FROM user_roles
WHERE user_id IN (SELECT user_id FROM users WHERE password_hash = '');

DELETE FROM users WHERE password_hash = '';

ALTER TABLE users DROP COLUMN provider_id;
