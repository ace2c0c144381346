-- Politeness to each site across agents, for databases made before it; db/schema.sql has it
-- for new ones. Additive and safe to run again (psql -f). Until it is applied, agents of this
-- version cannot claim or enqueue: apply it before they start.

-- A site's host key: the host name of a URL in lower case, without scheme, user, port or
-- path; null when the URL has none. Politeness across agents counts by it.
CREATE OR REPLACE FUNCTION brimlet_host_of(url text) RETURNS text
    LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    RETURN nullif(lower(substring(url FROM
        '^[A-Za-z][A-Za-z0-9+.-]*://(?:[^/?#@]*@)?(\[[^]/?#]*\]|[^/?#:]*)')), '');

-- Collections of one site host at once, across agents: a host's slots are made with its first
-- queued job (as many as the enqueuer's BRIMLET_HOST_MAX_COLLECTIONS); a claim takes a free
-- one with its job. A slot is held while lease_until lies ahead: the claim's lease, renewed
-- by its heartbeats, cleared when the job ends, so a crashed worker's slot frees itself.
CREATE TABLE IF NOT EXISTS brimlet_host_slot (
    host        text NOT NULL,
    slot        integer NOT NULL,
    -- the holding claim: job and attempt; null when free
    job_id      bigint,
    attempt     integer,
    lease_until timestamptz,
    PRIMARY KEY (host, slot)
);
-- Finishing a job frees its slot.
CREATE INDEX IF NOT EXISTS brimlet_host_slot_job_idx ON brimlet_host_slot (job_id)
    WHERE job_id IS NOT NULL;

-- Page loads to one host, across agents: the earliest time the next one may start.
CREATE TABLE IF NOT EXISTS brimlet_host_pace (
    host         text PRIMARY KEY,
    next_load_at timestamptz NOT NULL
);
