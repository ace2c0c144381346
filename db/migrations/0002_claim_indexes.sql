-- The indexes the queue's claim, the recovery and the scheduler walk, for databases made
-- before them; db/schema.sql has them for new ones. Safe to run again: an index already
-- there is left alone. Building one holds off writes to its table while it runs (seconds on
-- a queue of millions of rows); on a busy database, create it by hand first with CREATE
-- INDEX CONCURRENTLY and the same definition, and this file then leaves it be.

-- The claim: pending jobs in claim order, highest priority first, oldest first. Finished
-- rows are outside it, so history never lengthens a claim's walk.
CREATE INDEX IF NOT EXISTS brimlet_job_queue_pending_idx
    ON brimlet_job_queue (priority DESC, created_at)
    WHERE status = 0;

-- Recovery of running jobs whose lease has passed.
CREATE INDEX IF NOT EXISTS brimlet_job_queue_lease_idx
    ON brimlet_job_queue (lease_until)
    WHERE status = 1;

-- The scheduler's due scan: channels with a cron, by next run time, never-run ones first.
CREATE INDEX IF NOT EXISTS brimlet_channel_due_idx
    ON brimlet_channel (next_run_at NULLS FIRST)
    WHERE schedule_cron IS NOT NULL;
