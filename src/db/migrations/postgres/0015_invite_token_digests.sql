-- A code's row keeps only a digest of the session bound to it. Sessions live
-- in memory and none survives the restart that runs this, so the tokens
-- stored so far name nothing and are cleared rather than digested.
UPDATE invite_codes SET active_token = '' WHERE active_token <> '';
