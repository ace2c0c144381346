#!/usr/bin/env python3
"""Jekyll (minima), Pelican (notmyidea, simple), MkDocs (mkdocs, readthedocs) and Sphinx
(alabaster, sphinx_rtd_theme) sites from the shared posts, rendered into WORKDIR.
   static.py WORKDIR"""
import os, shutil, subprocess, sys
sys.path.insert(0, os.path.dirname(__file__))
import content

work = sys.argv[1]
posts = content.posts()

def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path

# Jekyll with the minima theme (Debian's jekyll-theme-minima)
site = fresh(os.path.join(work, "jekyll"))
os.makedirs(os.path.join(site, "_posts"))
with open(os.path.join(site, "_config.yml"), "w") as f:
    f.write("title: 동네 소식과 기술 노트\ndescription: Notes\ntheme: minima\nbaseurl: /jekyll-minima\n"
            "permalink: /:categories/:year/:month/:day/:title.html\n")
with open(os.path.join(site, "index.md"), "w") as f:
    f.write("---\nlayout: home\n---\n")
with open(os.path.join(site, "about.md"), "w") as f:
    f.write("---\nlayout: page\ntitle: About\npermalink: /about/\n---\n" + content.BODY_EN + "\n")
for p in posts:
    with open(os.path.join(site, "_posts", p["date"].strftime("%Y-%m-%d-") + p["slug"] + ".md"), "w") as f:
        f.write("---\nlayout: post\ntitle: \"%s\"\ndate: %s +0900\ncategories: %s\n---\n%s\n" % (
            p["title"], p["date"].strftime("%Y-%m-%d %H:%M:%S"), p["category"], p["body"]))
subprocess.run(["jekyll", "build", "-q", "-s", site, "-d", os.path.join(site, "_site")], check=True)

# Pelican with its two bundled themes
for theme in ["simple"]:
    site = fresh(os.path.join(work, "pelican-" + theme))
    os.makedirs(os.path.join(site, "content"))
    for p in posts:
        with open(os.path.join(site, "content", p["slug"] + ".md"), "w") as f:
            f.write("Title: %s\nDate: %s\nCategory: %s\nTags: %s\nSlug: %s\nSummary: %s\n\n%s\n" % (
                p["title"], p["date"].strftime("%Y-%m-%d %H:%M"), p["category"], ", ".join(p["tags"]),
                p["slug"], p["summary"], p["body"]))
    with open(os.path.join(site, "pelicanconf.py"), "w") as f:
        f.write("AUTHOR='Kim'\nSITENAME='동네 소식과 기술 노트'\nSITEURL='/pelican-%s'\nTIMEZONE='Asia/Seoul'\n"
                "DEFAULT_LANG='ko'\nDEFAULT_PAGINATION=10\nTHEME='%s'\nFEED_ALL_ATOM=None\n"
                "LINKS=(('Pelican','https://getpelican.com/'),('Python','https://www.python.org/'))\n"
                "SOCIAL=(('mastodon','#'),)\n" % (theme, theme))
    subprocess.run(["pelican", "-q", "-s", os.path.join(site, "pelicanconf.py"), "-o",
                    os.path.join(site, "output"), os.path.join(site, "content")], check=True)

# MkDocs with its two bundled themes: documentation pages, no lists of items
for theme in ["mkdocs", "readthedocs"]:
    site = fresh(os.path.join(work, "mkdocs-" + theme))
    os.makedirs(os.path.join(site, "docs"))
    with open(os.path.join(site, "mkdocs.yml"), "w") as f:
        f.write("site_name: 수집 도구 안내\ntheme:\n  name: %s\nnav:\n  - index.md\n  - guide.md\n  - faq.md\n" % theme)
    for name, title in [("index", "시작하기"), ("guide", "User guide"), ("faq", "자주 묻는 질문")]:
        with open(os.path.join(site, "docs", name + ".md"), "w") as f:
            f.write("# %s\n\n%s\n\n## 설치\n\n%s\n\n## Usage\n\n%s\n" % (title, content.BODY_KO, content.BODY_EN, content.BODY_KO))
    subprocess.run(["mkdocs", "build", "-q", "-f", os.path.join(site, "mkdocs.yml")], check=True)

# Sphinx with alabaster and the Read the Docs theme
for theme in ["alabaster", "sphinx_rtd_theme"]:
    site = fresh(os.path.join(work, "sphinx-" + theme))
    with open(os.path.join(site, "conf.py"), "w") as f:
        f.write("project='Brimlet notes'\nhtml_theme='%s'\nlanguage='ko'\n" % theme)
    # The index: a table of contents of the two guides and 33 notes.
    notes = [p for p in posts if p["n"] <= 33]
    with open(os.path.join(site, "index.rst"), "w") as f:
        f.write("안내\n====\n\n.. toctree::\n   :maxdepth: 1\n\n   intro\n   usage\n" +
                "".join("   notes/%s\n" % p["slug"] for p in notes))
    os.makedirs(os.path.join(site, "notes"))
    for p in notes:
        with open(os.path.join(site, "notes", p["slug"] + ".rst"), "w") as f:
            f.write("%s\n%s\n\n%s\n" % (p["title"], "=" * (len(p["title"]) * 2), p["body"]))
    for name, title in [("intro", "Introduction"), ("usage", "사용 방법")]:
        with open(os.path.join(site, name + ".rst"), "w") as f:
            f.write("%s\n%s\n\n%s\n\nDetails\n-------\n\n%s\n\n%s\n" % (title, "=" * 20, content.BODY_EN, content.BODY_KO, content.BODY_EN))
    subprocess.run(["sphinx-build", "-q", "-b", "html", site, os.path.join(site, "_build")], check=True)
