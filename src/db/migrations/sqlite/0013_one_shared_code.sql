-- At most one active class code per group: keep the one inserted first,
-- revoke the others, then let an index hold the rule.
UPDATE invite_codes
SET revoked = 1, active_token = ''
WHERE kind = 'shared' AND revoked = 0
  AND rowid NOT IN (
    SELECT MIN(rowid) FROM invite_codes
    WHERE kind = 'shared' AND revoked = 0
    GROUP BY group_id
  );

CREATE UNIQUE INDEX IF NOT EXISTS idx_invite_codes_one_shared_per_group
    ON invite_codes (group_id) WHERE kind = 'shared' AND revoked = 0;
