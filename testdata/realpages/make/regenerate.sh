#!/usr/bin/env bash
# Renders the whole corpus again from the shared content (make/content.py) with the
# generators installed on this machine (see ../README.md for the packages), and packs the
# pages into testdata/realpages. Not run by the tests: the pages are kept as rendered.
#   make/regenerate.sh WORKDIR        (run from testdata/realpages; WORKDIR is scratch)
set -euo pipefail
work="$(mkdir -p "$1" && cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/.."

# Hexo and its themes, from the npm registry
mkdir -p "$work/hexo"
cat > "$work/hexo/package.json" <<'JSON'
{"name": "realblog", "version": "0.0.0", "private": true, "hexo": {"version": "7.3.0"},
 "dependencies": {"hexo": "7.3.0", "hexo-generator-archive": "2.0.0", "hexo-generator-category": "2.0.0",
  "hexo-generator-index": "4.0.0", "hexo-generator-tag": "2.0.0", "hexo-renderer-ejs": "2.0.0",
  "hexo-renderer-marked": "7.0.1", "hexo-renderer-stylus": "3.0.1", "hexo-renderer-pug": "3.0.0",
  "hexo-theme-landscape": "1.1.0", "hexo-theme-next": "8.29.0", "hexo-theme-fluid": "1.9.9",
  "hexo-theme-butterfly": "5.7.0", "hexo-theme-keep": "4.3.0"}}
JSON
(cd "$work/hexo" && npm install --no-audit --no-fund --silent)
python3 "$here/hexo.py" "$work/hexo" landscape next fluid butterfly keep
for t in landscape next fluid butterfly keep; do
  rm -rf "hexo-$t"
  pages=(index.html page/2/index.html=page2.html archives/index.html=archives.html
         categories/tech/index.html=category-tech.html)
  post=$(cd "$work/hexo/site-$t/public" && find 20* -path '*post-32/index.html')
  pages+=("$post=post.html")
  [ "$t" = landscape ] && pages+=(tags/web/index.html=tag-web.html)
  python3 "$here/pack.py" "$work/hexo/site-$t/public" "/hexo-$t/" "hexo-$t" "${pages[@]}"
done

# Jekyll (minima), Pelican (simple), MkDocs, Sphinx, from Debian
python3 "$here/static.py" "$work"
rm -rf jekyll-minima pelican-simple mkdocs-mkdocs mkdocs-readthedocs sphinx-alabaster sphinx-sphinx_rtd_theme
post=$(cd "$work/jekyll/_site" && find tech -name 'post-32.html')
python3 "$here/pack.py" "$work/jekyll/_site" /jekyll-minima/ jekyll-minima index.html "$post=post.html" about/index.html=about.html
python3 "$here/pack.py" "$work/pelican-simple/output" /pelican-simple/ pelican-simple index.html index2.html \
  archives.html category/tech.html=category-tech.html tag/cpp.html=tag-cpp.html post-20.html=post.html
for t in mkdocs readthedocs; do
  python3 "$here/pack.py" "$work/mkdocs-$t/site" / "mkdocs-$t" index.html guide/index.html=guide.html
done
for t in alabaster sphinx_rtd_theme; do
  python3 "$here/pack.py" "$work/sphinx-$t/_build" / "sphinx-$t" index.html intro.html usage.html
done

# gitweb, cgit and MHonArc, from Debian
python3 "$here/repos.py" "$work" "$work/raw"
mkdir -p "$work/raw/gitweb/static"
cp /usr/share/gitweb/static/gitweb.css "$work/raw/gitweb/static/"
cp /usr/share/cgit/cgit.css "$work/raw/cgit/cgit.css"
rm -rf gitweb cgit mhonarc
python3 "$here/pack.py" "$work/raw/gitweb" /gitweb/ gitweb projects.html summary.html shortlog.html log.html tags.html
python3 "$here/pack.py" "$work/raw/cgit" /cgit/ cgit index.html log.html
python3 "$here/pack.py" "$work/raw/mhonarc" /mhonarc/ mhonarc maillist.html threads.html msg00010.html
python3 "$here/pack.py" "$work/raw/mhonarc-byday" /mhonarc/ mhonarc byday.html mail2.html=byday2.html

# WordPress, from Debian, on a private MariaDB
"$here/wordpress.sh" "$work"

python3 "$here/truths.py"
