-- Individual codes: one per pupil, bound to the session that redeemed it.
ALTER TABLE invite_codes ADD COLUMN kind TEXT NOT NULL DEFAULT 'shared';
ALTER TABLE invite_codes ADD COLUMN label TEXT NOT NULL DEFAULT '';
ALTER TABLE invite_codes ADD COLUMN bound_nickname TEXT NOT NULL DEFAULT '';
ALTER TABLE invite_codes ADD COLUMN bound_avatar_id TEXT NOT NULL DEFAULT '';
ALTER TABLE invite_codes ADD COLUMN active_token TEXT NOT NULL DEFAULT '';
