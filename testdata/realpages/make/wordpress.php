<?php
// WordPress (Debian's package) with the shared posts: installs into the database named by
// WP_DB_* (wp-config.php of the copy in WP_DIR reads them), adds the posts with
// categories, tags and post formats, and renders one request per argument:
//   php wordpress.php setup
//   php wordpress.php theme THEME
//   php wordpress.php render THEME REQUEST_URI OUTFILE
// Permalinks stay WordPress's default (?p=ID, ?cat=ID, ?paged=N).
$wp_dir = getenv('WP_DIR');
$_SERVER['HTTP_HOST'] = '127.0.0.1';
$_SERVER['SERVER_NAME'] = '127.0.0.1';
$_SERVER['SERVER_PORT'] = '80';
$_SERVER['REQUEST_METHOD'] = 'GET';
$rp_mode = $argv[1];
if ($rp_mode === 'setup') {
  define('WP_INSTALLING', true);
  $_SERVER['REQUEST_URI'] = '/';
  require $wp_dir . '/wp-load.php';
  require_once $wp_dir . '/wp-admin/includes/upgrade.php';
  wp_install('동네 소식과 기술 노트', 'minji', 'minji@example.org', true, '', 'not-a-secret-pass');
  update_option('posts_per_page', 10);
  update_option('permalink_structure', '');
  update_option('timezone_string', 'Asia/Seoul');
  update_option('date_format', 'Y년 n월 j일');
  wp_delete_post(1, true);
  $posts = json_decode(file_get_contents($argv[2]), true);
  foreach ($posts as $p) {
    $cat = wp_create_category($p['category_label']);
    $id = wp_insert_post(array(
      'post_title' => $p['title'], 'post_content' => $p['body'], 'post_excerpt' => $p['summary'],
      'post_status' => 'publish', 'post_date' => $p['date'], 'post_category' => array($cat),
      'tags_input' => $p['tags'], 'post_author' => 1), true);
    if (is_wp_error($id)) { fwrite(STDERR, $id->get_error_message() . "\n"); exit(1); }
    if ($p['format'] !== 'standard') set_post_format($id, $p['format']);
    if ($p['n'] % 5 === 0) wp_insert_comment(array('comment_post_ID' => $id, 'comment_content' => '좋은 글 감사합니다.',
      'comment_author' => '이웃', 'comment_approved' => 1));
  }
  // A page that shows the latest 16 posts as a grid of cards (a query loop block).
  $grid = '<!-- wp:heading --><h2>최근 소식 모아보기</h2><!-- /wp:heading -->'
    . '<!-- wp:query {"queryId":1,"query":{"perPage":16,"pages":0,"offset":0,"postType":"post","order":"desc","orderBy":"date","inherit":false},"displayLayout":{"type":"flex","columns":4}} -->'
    . '<div class="wp-block-query"><!-- wp:post-template -->'
    . '<!-- wp:post-featured-image {"isLink":true} /--><!-- wp:post-title {"isLink":true,"level":3} /-->'
    . '<!-- wp:post-date /--><!-- wp:post-terms {"term":"category"} /-->'
    . '<!-- /wp:post-template --></div><!-- /wp:query -->';
  wp_insert_post(array('post_title' => '소식 모아보기', 'post_name' => 'grid', 'post_type' => 'page',
    'post_status' => 'publish', 'post_content' => $grid, 'post_author' => 1));
  exit(0);
}
if ($rp_mode === 'theme') {
  $_SERVER['REQUEST_URI'] = '/';
  require $wp_dir . '/wp-load.php';
  switch_theme($argv[2]);
  exit(0);
}
// render (with the theme switched to first)
$rp_theme = $argv[2];
$rp_uri = $argv[3];
$_SERVER['REQUEST_URI'] = $rp_uri;
$rp_q = parse_url($rp_uri, PHP_URL_QUERY);
$_GET = array();
if ($rp_q) parse_str($rp_q, $_GET);
$_SERVER['QUERY_STRING'] = $rp_q ? $rp_q : '';
$_SERVER['SCRIPT_NAME'] = '/index.php';
$_SERVER['PHP_SELF'] = '/index.php';
define('WP_USE_THEMES', true);
$rp_out = $argv[4];
ob_start();
require $wp_dir . '/wp-load.php';
ob_end_clean();
ob_start();
wp();
require_once ABSPATH . WPINC . '/template-loader.php';
file_put_contents($rp_out, ob_get_clean());
