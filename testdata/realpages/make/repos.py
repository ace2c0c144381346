#!/usr/bin/env python3
"""A git history from the shared posts, shown by gitweb and cgit (Debian's packages, run as
CGI programs), and a mail archive of the posts made by MHonArc.
   repos.py WORKDIR OUTDIR     (OUTDIR gets gitweb/*.html and cgit/*.html raw pages)"""
import mailbox, os, shutil, subprocess, sys, email.utils, email.message
sys.path.insert(0, os.path.dirname(__file__))
import content

work, out = sys.argv[1], sys.argv[2]
root = os.path.join(work, "git")
shutil.rmtree(root, ignore_errors=True)
repo = os.path.join(root, "notes.git")
tree = os.path.join(work, "git-work")
shutil.rmtree(tree, ignore_errors=True)
os.makedirs(tree)
env = dict(os.environ, GIT_AUTHOR_NAME="김민지", GIT_AUTHOR_EMAIL="minji@example.org",
           GIT_COMMITTER_NAME="김민지", GIT_COMMITTER_EMAIL="minji@example.org")
git = lambda *a: subprocess.run(["git", "-C", tree] + list(a), env=env, check=True, capture_output=True)
git("init", "-q", "-b", "main")
for i, (when, msg) in enumerate(content.commits()):
    with open(os.path.join(tree, "notes-%02d.md" % (i % 9)), "a") as f:
        f.write(msg + "\n")
    git("add", ".")
    stamp = when.strftime("%Y-%m-%dT%H:%M:%S+0900")
    env["GIT_AUTHOR_DATE"] = env["GIT_COMMITTER_DATE"] = stamp
    git("commit", "-q", "-m", msg)
    if i % 6 == 5:
        git("tag", "-a", "v0.%d" % (i // 6 + 1), "-m", "릴리스 0.%d" % (i // 6 + 1))
subprocess.run(["git", "clone", "-q", "--bare", tree, repo], check=True)
for extra in ["docs.git", "website.git", "tools.git"]:
    subprocess.run(["git", "clone", "-q", "--bare", tree, os.path.join(root, extra)], check=True)
for name in os.listdir(root):
    with open(os.path.join(root, name, "description"), "w") as f:
        f.write({"notes.git": "동네 소식 노트", "docs.git": "Documentation", "website.git": "The web site",
                 "tools.git": "작은 도구 모음"}[name] + "\n")

def cgi(program, query, extra_env, path_info=None):
    e = dict(os.environ, GATEWAY_INTERFACE="CGI/1.1", REQUEST_METHOD="GET", QUERY_STRING=query,
             SERVER_NAME="127.0.0.1", SERVER_PORT="80")
    e["SCRIPT_NAME"] = "/gitweb/index.cgi"
    e.update(extra_env)
    if path_info is not None:
        e["PATH_INFO"] = path_info
    r = subprocess.run(program, env=e, check=True, capture_output=True)
    body = r.stdout.split(b"\r\n\r\n", 1)[-1] if b"\r\n\r\n" in r.stdout[:2000] else r.stdout.split(b"\n\n", 1)[-1]
    return body

os.makedirs(os.path.join(out, "gitweb"), exist_ok=True)
conf = os.path.join(work, "gitweb.conf")
with open(conf, "w") as f:
    f.write('$projectroot = "%s";\n$site_name = "Git";\n@stylesheets = ("static/gitweb.css");\n'
            '$logo = "static/git-logo.png";\n$favicon = "static/git-favicon.png";\n'
            '$javascript = "static/gitweb.js";\n' % root)
for name, query in [("projects", ""), ("summary", "p=notes.git;a=summary"),
                    ("shortlog", "p=notes.git;a=shortlog"), ("log", "p=notes.git;a=log"),
                    ("tags", "p=notes.git;a=tags")]:
    body = cgi(["perl", "/usr/share/gitweb/gitweb.cgi"], query, {"GITWEB_CONFIG": conf})
    with open(os.path.join(out, "gitweb", name + ".html"), "wb") as f:
        f.write(body)

os.makedirs(os.path.join(out, "cgit"), exist_ok=True)
cconf = os.path.join(work, "cgitrc")
with open(cconf, "w") as f:
    f.write("css=/cgit/cgit.css\nlogo=\nvirtual-root=/cgit/\ncache-size=0\nenable-index-links=1\n"
            "enable-log-filecount=1\nmax-commit-count=50\nscan-path=%s\n" % root)
for name, path in [("index", "/"), ("log", "/notes.git/log/"), ("refs", "/notes.git/refs/"),
                   ("summary", "/notes.git/")]:
    body = cgi(["/usr/lib/cgit/cgit.cgi"], "", {"CGIT_CONFIG": cconf, "SCRIPT_NAME": "/cgit"}, path)
    with open(os.path.join(out, "cgit", name + ".html"), "wb") as f:
        f.write(body)

# A mailing-list archive: the posts as messages, some as replies, indexed by MHonArc.
mbox_path = os.path.join(work, "list.mbox")
if os.path.exists(mbox_path):
    os.remove(mbox_path)
box = mailbox.mbox(mbox_path)
for p in content.posts():
    m = email.message.EmailMessage()
    m["From"] = "Member %d <member%d@example.org>" % (p["n"] % 5, p["n"] % 5)
    m["To"] = "notes@lists.example.org"
    m["Subject"] = ("Re: " if p["n"] % 4 == 0 else "") + p["title"]
    m["Date"] = email.utils.format_datetime(p["date"].replace(tzinfo=email.utils.localtime().tzinfo))
    m["Message-ID"] = "<post-%d@example.org>" % p["n"]
    if p["n"] % 4 == 0:
        m["In-Reply-To"] = "<post-%d@example.org>" % (p["n"] - 1)
    m.set_content(p["body"])
    box.add(m)
box.flush()
arch = os.path.join(out, "mhonarc")
shutil.rmtree(arch, ignore_errors=True)
os.makedirs(arch)
subprocess.run(["mhonarc", "-quiet", "-outdir", arch, "-title", "notes 목록 보관함", "-ttitle",
                "notes 스레드", mbox_path], check=True)

# The same archive as a date index grouped by day, 20 messages a page, from an rc file.
byday = os.path.join(out, "mhonarc-byday")
shutil.rmtree(byday, ignore_errors=True)
os.makedirs(byday)
subprocess.run(["mhonarc", "-quiet", "-rcfile", os.path.join(os.path.dirname(__file__), "byday.rc"),
                "-outdir", byday, mbox_path], check=True)
