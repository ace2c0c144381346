-- The demo's member and channels on the demo site at :'base', loaded by scripts/run on its
-- private cluster at every start (the site's port changes between runs). Collection on
-- request is queued for the board and the API; the news channel's schedule is due at once.
BEGIN;
INSERT INTO brimlet_user (id, plan, display_name) VALUES (1, 0, '데모 회원')
ON CONFLICT (id) DO NOTHING;

INSERT INTO brimlet_channel (id, owner_user_id, name, site_url, recipe, notify_new)
VALUES
  (1, 1, '데모: 공지사항 (HTML, 3쪽)', :'base' || '/board/list.do',
   jsonb_build_object(
     'row', 'table.board_list tbody tr',
     'fields', jsonb_build_array(
       jsonb_build_object('name', 'title', 'selector', 'td.subject a'),
       jsonb_build_object('name', 'link', 'selector', 'td.subject a', 'attr', 'href'),
       jsonb_build_object('name', 'date', 'selector', 'td.date')),
     'map', jsonb_build_object('title', 'title', 'url', 'link', 'published', 'date'),
     'key_rule', jsonb_build_object('mode', 1, 'params', jsonb_build_array('nttId')),
     'pagination', jsonb_build_object('type', 'url', 'url_pattern', '?page={page}',
                                      'max_pages', 3)),
   true),
  (2, 1, '데모: 목록 API', :'base' || '/api/items',
   jsonb_build_object(
     'source', 'api', 'url', :'base' || '/api/items', 'method', 'GET',
     'list_path', 'data.list',
     'fields', jsonb_build_array(
       jsonb_build_object('name', 'id', 'path', 'id'),
       jsonb_build_object('name', 'title', 'path', 'title'),
       jsonb_build_object('name', 'date', 'path', 'date')),
     'map', jsonb_build_object('title', 'title', 'published', 'date'),
     'key', jsonb_build_object('paths', jsonb_build_array('id')),
     'pagination', jsonb_build_object('page_path', 'page', 'total_path', 'data.total',
                                      'max_pages', 3)),
   true),
  (3, 1, '데모: 뉴스 (10분마다)', :'base' || '/news/list',
   jsonb_build_object(
     'row', 'ul.news_list > li',
     'fields', jsonb_build_array(
       jsonb_build_object('name', 'title', 'selector', 'a.tit'),
       jsonb_build_object('name', 'link', 'selector', 'a.tit', 'attr', 'href')),
     'map', jsonb_build_object('title', 'title', 'url', 'link'),
     -- The article number, not the whole address: the site's port changes between runs.
     'key_rule', jsonb_build_object('mode', 2, 'regex', 'article/(\d+)'),
     'pagination', jsonb_build_object('type', 'next', 'selector', 'a.next', 'max_pages', 3)),
   true)
ON CONFLICT (id) DO UPDATE
SET site_url = EXCLUDED.site_url, recipe = EXCLUDED.recipe, updated_at = now();

UPDATE brimlet_channel SET schedule_cron = '*/10 * * * *', next_run_at = NULL WHERE id = 3;

-- Ids given by hand above: later rows continue after them.
SELECT setval(pg_get_serial_sequence('brimlet_user', 'id'),
              greatest(1, (SELECT max(id) FROM brimlet_user)));
SELECT setval(pg_get_serial_sequence('brimlet_channel', 'id'),
              greatest(3, (SELECT max(id) FROM brimlet_channel)));

INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, attempt_count,
                               max_attempts)
VALUES (1, 0, 0, 10, 0, 3), (2, 0, 0, 10, 0, 3);
COMMIT;
