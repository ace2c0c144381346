#!/usr/bin/env python3
"""Writes the truth files (PAGE.truth.json beside PAGE.html) from the table below: checked
by hand against the pages; run from testdata/realpages."""
import json

F = 0  # no key in the links: the recipe keys on fields
def p(param): return {"mode": 1, "param": param}
NONE = None  # no list of items on the page

# The key is the rule's answer from the rows' real detail links. On dated permalinks it
# proposes the day of the month when the days of ten rows or fewer all differ (tag-web).
DAY = {"mode": 2, "regex": "/(\\d+)(?:[./?#]|$)"}

def cols(title, link=None, date=None, attr=None):
    c = {"title": title, "link": link if link is not None else title}
    if date is not None:
        c["date"] = {"selector": date, "attr": attr} if attr else date
    return c

hexo_post = lambda d="time": cols
T = {
  # hexo-theme-landscape
  "hexo-landscape/index": (("#main > article.article", 10), F, "url", cols("a.article-title", date="time", attr="datetime")),
  "hexo-landscape/page2": (("#main > article.article", 10), F, "url", cols("a.article-title", date="time", attr="datetime")),
  "hexo-landscape/archives": (("article.archive-article", 36), F, "none", cols("a.archive-article-title", date="time", attr="datetime")),
  "hexo-landscape/category-tech": (("article.archive-article", 9), F, "none", cols("a.archive-article-title", date="time", attr="datetime")),
  "hexo-landscape/tag-web": (("article.archive-article", 10), DAY, "none", cols("a.archive-article-title", date="time", attr="datetime")),
  "hexo-landscape/post": (NONE, None, "none", None),
  # hexo-theme-next
  "hexo-next/index": (("div.post-block", 10), F, None, cols("a.post-title-link", date="time", attr="datetime")),
  "hexo-next/page2": (("div.post-block", 10), F, None, cols("a.post-title-link", date="time", attr="datetime")),
  "hexo-next/archives": (("div.post-content > article", 36), F, "none", cols("a.post-title-link", date="time", attr="datetime")),
  "hexo-next/category-tech": (("div.post-content > article", 9), F, "none", cols("a.post-title-link", date="time", attr="datetime")),
  "hexo-next/post": (NONE, None, "none", None),
  # hexo-theme-fluid
  "hexo-fluid/index": (("div.index-card", 10), F, "url", cols("h2.index-header a", date="time", attr="datetime")),
  "hexo-fluid/page2": (("div.index-card", 10), F, "url", cols("h2.index-header a", date="time", attr="datetime")),
  "hexo-fluid/archives": (("a.list-group-item", 36), F, "none", cols(".list-group-item-title", link="", date="time")),
  "hexo-fluid/category-tech": (("a.list-group-item", 9), F, "none", cols(".list-group-item-title", link="", date="time")),
  "hexo-fluid/post": (NONE, None, "none", None),
  # hexo-theme-butterfly
  "hexo-butterfly/index": (("div.recent-post-item", 10), F, "url", cols("a.article-title", date="time", attr="datetime")),
  "hexo-butterfly/page2": (("div.recent-post-item", 10), F, "url", cols("a.article-title", date="time", attr="datetime")),
  "hexo-butterfly/archives": (("div.article-sort-item:not(.year)", 36), F, "none", cols("a.article-sort-item-title", date="time", attr="datetime")),
  "hexo-butterfly/category-tech": (("div.article-sort-item:not(.year)", 9), F, "none", cols("a.article-sort-item-title", date="time", attr="datetime")),
  "hexo-butterfly/post": (NONE, None, "none", None),
  # hexo-theme-keep
  # keep pages with icon buttons and a page-number box; next's pager stays hidden
  # without the theme's script: no control the paging script can read (paging null)
  "hexo-keep/index": (("li.home-post-item", 10), F, None, cols("h3.home-post-title a")),
  "hexo-keep/page2": (("li.home-post-item", 10), F, None, cols("h3.home-post-title a")),
  "hexo-keep/archives": (("li.post-item", 36), F, "none", cols("a.post-title", date="span.post-date")),
  "hexo-keep/category-tech": (("li.post-item", 9), F, "none", cols("a.post-title", date="span.post-date")),
  "hexo-keep/post": (NONE, None, "none", None),
  # Jekyll, minima
  "jekyll-minima/index": (("ul.post-list > li", 36), F, "none", cols("a.post-link", date="span.post-meta")),
  "jekyll-minima/post": (NONE, None, "none", None),
  "jekyll-minima/about": (NONE, None, "none", None),
  # Pelican, simple
  "pelican-simple/index": (("#post-list > li", 10), F, "url", cols("h2.entry-title a", date="time", attr="datetime")),
  "pelican-simple/index2": (("#post-list > li", 10), F, "url", cols("h2.entry-title a", date="time", attr="datetime")),
  "pelican-simple/category-tech": (("#post-list > li", 9), F, "none", cols("h2.entry-title a", date="time", attr="datetime")),
  "pelican-simple/tag-cpp": (("#post-list > li", 10), F, "url", cols("h2.entry-title a", date="time", attr="datetime")),
  "pelican-simple/archives": (("dl > dd", 36), F, "none", cols("a")),
  "pelican-simple/post": (NONE, None, "none", None),
  # MkDocs, Sphinx: documentation pages
  "mkdocs-mkdocs/index": (NONE, None, None, None),
  "mkdocs-mkdocs/guide": (NONE, None, None, None),
  "mkdocs-readthedocs/index": (NONE, None, None, None),
  "mkdocs-readthedocs/guide": (NONE, None, None, None),
  "sphinx-alabaster/index": (("div.body div.toctree-wrapper li.toctree-l1", 35), F, "none", cols("a")),
  "sphinx-sphinx_rtd_theme/index": (("div.rst-content div.toctree-wrapper li.toctree-l1", 35), F, "none", cols("a")),
  "sphinx-alabaster/intro": (NONE, None, None, None),
  "sphinx-alabaster/usage": (NONE, None, None, None),
  "sphinx-sphinx_rtd_theme/intro": (NONE, None, None, None),
  "sphinx-sphinx_rtd_theme/usage": (NONE, None, None, None),
  # gitweb
  "gitweb/projects": (("table.project_list tr:has(> td)", 4), p("p"), "none", cols("td:first-child a.list")),
  "gitweb/shortlog": (("table.shortlog tr:has(a.subject)", 36), p("p"), "none", cols("a.subject", date="td:first-child i")),
  "gitweb/summary": (("table.shortlog tr:has(a.subject)", 16), p("p"), "none", cols("a.subject", date="td:first-child i")),
  "gitweb/log": (("div.header:has(span.age)", 36), p("p"), "none", {"title": "a.title", "link": "a.title"}),
  "gitweb/tags": (("table.tags tr:has(a.subject)", 6), p("p"), "none", cols("a.subject")),
  # cgit
  "cgit/index": (("table.list tr:has(> td)", 4), F, "none", cols("td.toplevel-repo a")),
  "cgit/log": (("table.list tr:has(> td)", 36), p("id"), "none", cols("td:nth-child(2) > a", date="td:first-child span")),
  # MHonArc
  "mhonarc/maillist": (("body > ul:nth-of-type(2) > li", 36), F, "none", cols("strong > a")),
  "mhonarc/threads": (("body > ul:nth-of-type(2) > li", 27), F, "none", cols("strong > a")),
  "mhonarc/msg00010": (NONE, None, "none", None),
  # grouped by day (make/byday.rc), two pages
  "mhonarc/byday": (("li.message", 20), F, "url", cols("a", date="span.time")),
  "mhonarc/byday2": (("li.message", 16), F, "url", cols("a", date="span.time")),
  # WordPress 6.1 (Debian), default permalinks. Paging the script cannot read: "Page 4"
  # and "Older posts" (twentytwentyone), "Older Posts →" (twentytwentythree).
  "wordpress-twentytwentyone/index": (("#main > article", 10), p("p"), None, {"date": {"selector": "time.published", "attr": "datetime"}}),
  "wordpress-twentytwentyone/page2": (("#main > article", 10), p("p"), None, {"date": {"selector": "time.published", "attr": "datetime"}}),
  "wordpress-twentytwentyone/category-tech": (("#main > article", 9), p("p"), "none", {"date": {"selector": "time.published", "attr": "datetime"}}),
  "wordpress-twentytwentyone/year": (("#main > article", 10), p("p"), None, {"date": {"selector": "time.published", "attr": "datetime"}}),
  "wordpress-twentytwentyone/post": (NONE, None, "none", None),
  "wordpress-twentytwentytwo/index": (("li.wp-block-post", 10), p("p"), "url", cols("h2.wp-block-post-title a", date="time", attr="datetime")),
  "wordpress-twentytwentytwo/page2": (("li.wp-block-post", 10), p("p"), "url", cols("h2.wp-block-post-title a", date="time", attr="datetime")),
  "wordpress-twentytwentytwo/category-tech": (("li.wp-block-post", 9), p("p"), "none", cols("h2.wp-block-post-title a", date="time", attr="datetime")),
  "wordpress-twentytwentytwo/year": (("li.wp-block-post", 10), p("p"), "url", cols("h2.wp-block-post-title a", date="time", attr="datetime")),
  "wordpress-twentytwentytwo/post": (NONE, None, "none", None),
  "wordpress-twentytwentythree/index": (("li.wp-block-post", 10), p("p"), None, cols("h2.wp-block-post-title a", date="time", attr="datetime")),
  "wordpress-twentytwentythree/page2": (("li.wp-block-post", 10), p("p"), None, cols("h2.wp-block-post-title a", date="time", attr="datetime")),
  "wordpress-twentytwentythree/category-tech": (("li.wp-block-post", 9), p("p"), "none", cols("h2.wp-block-post-title a", date="time", attr="datetime")),
  "wordpress-twentytwentythree/year": (("li.wp-block-post", 10), p("p"), None, cols("h2.wp-block-post-title a", date="time", attr="datetime")),
  "wordpress-twentytwentythree/post": (NONE, None, "none", None),
}

# A page with a query loop of 16 posts as a grid of cards, in every theme
for t in ["twentytwentyone", "twentytwentytwo", "twentytwentythree"]:
    T["wordpress-%s/grid" % t] = (("li.wp-block-post", 16), p("p"), "none",
                                  cols("h3.wp-block-post-title a", date="time", attr="datetime"))

for page, (rows, key, paging, columns) in T.items():
    truth = {"rows": None if rows is None else {"selector": rows[0], "count": rows[1]}}
    if rows is not None:
        truth["key"] = {"mode": 0} if key == F else key
        truth["columns"] = columns
    truth["paging"] = paging
    with open(page + ".truth.json", "w") as f:
        json.dump(truth, f, ensure_ascii=False, indent=1)
        f.write("\n")
