-- At most one active class code per group: keep the earliest created one
-- (ties: the smallest code), revoke the others, then let an index hold the rule.
UPDATE invite_codes
SET revoked = TRUE, active_token = ''
WHERE kind = 'shared' AND revoked = FALSE
  AND code NOT IN (
    SELECT DISTINCT ON (group_id) code FROM invite_codes
    WHERE kind = 'shared' AND revoked = FALSE
    ORDER BY group_id, created_at ASC, code ASC
  );

CREATE UNIQUE INDEX IF NOT EXISTS idx_invite_codes_one_shared_per_group
    ON invite_codes (group_id) WHERE kind = 'shared' AND revoked = FALSE;
