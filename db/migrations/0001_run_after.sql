-- Retries that wait: a failed job with attempts left is not claimed before its run_after
-- (null: at once, as before). Safe to apply more than once and while workers run; workers
-- of this version need it.
ALTER TABLE brimlet_job_queue ADD COLUMN IF NOT EXISTS run_after timestamptz;
