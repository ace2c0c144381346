#!/usr/bin/env bash
# WordPress pages for the corpus: a private MariaDB (socket only) in WORK, a copy of
# Debian's WordPress with the shared posts, five requests rendered per theme, packed.
#   make/wordpress.sh WORK      (run from testdata/realpages)
set -euo pipefail
work="$1"; here="$(cd "$(dirname "$0")" && pwd)"
export WP_DIR="$work/wp"
[ -d "$WP_DIR" ] || cp -rL /usr/share/wordpress "$WP_DIR"
cat > "$WP_DIR/wp-config.php" <<PHP
<?php
define('DB_NAME', 'wp'); define('DB_USER', 'wp'); define('DB_PASSWORD', 'wp');
define('DB_HOST', 'localhost:$work/my.sock'); define('DB_CHARSET', 'utf8mb4'); define('DB_COLLATE', '');
define('WP_HOME', 'http://127.0.0.1/wordpress'); define('WP_SITEURL', 'http://127.0.0.1/wordpress');
define('DISABLE_WP_CRON', true); define('WP_HTTP_BLOCK_EXTERNAL', true); define('AUTOMATIC_UPDATER_DISABLED', true);
\$table_prefix = 'wp_';
if (!defined('ABSPATH')) define('ABSPATH', __DIR__ . '/');
require_once ABSPATH . 'wp-settings.php';
PHP
if [ ! -S "$work/my.sock" ]; then
  rm -rf "$work/mysql"; mkdir -p "$work/mysql"
  mariadb-install-db --user=root --datadir="$work/mysql" >/dev/null
  setsid mariadbd --user=root --datadir="$work/mysql" --socket="$work/my.sock" --skip-networking \
    --pid-file="$work/my.pid" >"$work/mysqld.log" 2>&1 &
  sleep 3
fi
mariadb -S "$work/my.sock" -uroot -e "drop database if exists wp; create database wp;
  create user if not exists wp@localhost identified by 'wp'; grant all on wp.* to wp@localhost;"
python3 - "$work/posts.json" <<'PY'
import sys, json, os
sys.path.insert(0, os.path.join(os.getcwd(), "make")); import content
json.dump([dict(n=p["n"], title=p["title"], body=p["body"], summary=p["summary"],
                date=p["date"].strftime("%Y-%m-%d %H:%M:%S"), category_label=content.CATEGORY_KO[p["category"]],
                tags=p["tags"], format=p["format"]) for p in content.posts()],
          open(sys.argv[1], "w"), ensure_ascii=False)
PY
php "$here/wordpress.php" setup "$work/posts.json"
tech=$(mariadb -S "$work/my.sock" -uroot wp -N -e "select term_id from wp_terms where name='기술'")
post=$(mariadb -S "$work/my.sock" -uroot wp -N -e "select ID from wp_posts where post_status='publish' and post_type='post' order by ID limit 19,1")
grid=$(mariadb -S "$work/my.sock" -uroot wp -N -e "select ID from wp_posts where post_name='grid' and post_type='page'")
for theme in twentytwentyone twentytwentytwo twentytwentythree; do
  php "$here/wordpress.php" theme "$theme"
  raw="$work/raw/wp-$theme"; mkdir -p "$raw"
  for pair in "index=/" "page2=/?paged=2" "category-tech=/?cat=$tech" "year=/?m=2023" "post=/?p=$post" "grid=/?page_id=$grid"; do
    php "$here/wordpress.php" render "$theme" "${pair#*=}" "$raw/${pair%%=*}.html"
  done
  rm -rf "wordpress-$theme"
  PACK_ORIGIN=http://127.0.0.1 python3 "$here/pack.py" "$WP_DIR" /wordpress/ "wordpress-$theme" \
    "$raw/index.html=index.html" "$raw/page2.html=page2.html" "$raw/category-tech.html=category-tech.html" \
    "$raw/year.html=year.html" "$raw/post.html=post.html" "$raw/grid.html=grid.html"
done
