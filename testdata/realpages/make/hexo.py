#!/usr/bin/env python3
"""Hexo sites, one per theme: writes the posts and a config, runs `hexo generate`.
   hexo.py WORKDIR THEME...   (WORKDIR holds node_modules with hexo and the themes)"""
import os, subprocess, sys, shutil
sys.path.insert(0, os.path.dirname(__file__))
import content

work = sys.argv[1]
for theme in sys.argv[2:]:
    site = os.path.join(work, "site-" + theme)
    shutil.rmtree(site, ignore_errors=True)
    os.makedirs(os.path.join(site, "source", "_posts"))
    os.symlink(os.path.join(work, "node_modules"), os.path.join(site, "node_modules"))
    shutil.copy(os.path.join(work, "package.json"), site)
    with open(os.path.join(site, "_config.yml"), "w") as f:
        f.write("title: 동네 소식과 기술 노트\nlanguage: ko\ntimezone: Asia/Seoul\n"
                "url: http://127.0.0.1\nroot: /hexo-%s/\npermalink: :year/:month/:day/:title/\n"
                "source_dir: source\npublic_dir: public\ntheme: %s\nper_page: 10\n"
                "pagination_dir: page\nindex_generator:\n  per_page: 10\n  order_by: -date\n"
                "archive_generator:\n  per_page: 0\n  yearly: true\n  monthly: true\n"
                "category_generator:\n  per_page: 10\ntag_generator:\n  per_page: 10\n"
                "date_format: YYYY-MM-DD\ntime_format: HH:mm:ss\n" % (theme, theme))
    for p in content.posts():
        with open(os.path.join(site, "source", "_posts", p["slug"] + ".md"), "w") as f:
            f.write("---\ntitle: \"%s\"\ndate: %s\ncategories:\n  - %s\ntags:\n%s---\n%s\n\n<!-- more -->\n\n%s\n" % (
                p["title"], p["date"].strftime("%Y-%m-%d %H:%M:%S"), p["category"],
                "".join("  - %s\n" % t for t in p["tags"]), p["summary"], p["body"]))
    subprocess.run(["node", os.path.join(work, "node_modules", "hexo", "bin", "hexo"), "generate", "--silent"],
                   cwd=site, check=True)
    print(site)
