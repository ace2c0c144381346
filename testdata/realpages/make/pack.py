#!/usr/bin/env python3
"""Copies rendered pages into the corpus, made safe and small: scripts, frames, media and
external links removed, pictures pointed at one tiny placeholder, and the local style
sheets the pages use copied beside them without fonts or pictures.

   pack.py SRC_DIR URL_PREFIX DEST_DIR PAGE...
SRC_DIR is the rendered site, URL_PREFIX the path the site was rendered for (its links
start with it), DEST_DIR the corpus folder that is served at URL_PREFIX; PAGE paths are
relative to SRC_DIR and may be given as SRC=DEST to store a page under another name."""
import os, re, sys

src, prefix, dest = sys.argv[1], sys.argv[2], sys.argv[3]
PLACEHOLDER = "/_p.gif"

def strip_css(css):
    css = re.sub(r"/\*.*?\*/", "", css, flags=re.S)
    css = re.sub(r"@font-face\s*{[^}]*}", "", css)
    css = re.sub(r"@import[^;]*;", "", css)
    css = re.sub(r"url\([^)]*\)", "none", css)
    css = re.sub(r"\s*\n\s*", "\n", css)
    return css

ORIGIN = os.environ.get("PACK_ORIGIN", "")  # links to it count as local (WordPress)

def local_path(href, page_dir):
    href = href.split("?")[0].split("#")[0]
    if ORIGIN and href.startswith(ORIGIN + "/"):
        href = href[len(ORIGIN):]
    if re.match(r"^[a-z]+:|^//", href, re.I):
        return None
    if href.startswith("/"):
        if not href.startswith(prefix):
            return None
        return href[len(prefix):].lstrip("/")
    return os.path.normpath(os.path.join(page_dir, href))

def pack(page, out_name):
    with open(os.path.join(src, page), encoding="utf-8", errors="replace") as f:
        html = f.read()
    page_dir = os.path.dirname(page)
    html = re.sub(r"<script\b[^>]*>.*?</script\s*>", "", html, flags=re.S | re.I)
    html = re.sub(r"<script\b[^>]*/>", "", html, flags=re.I)
    html = re.sub(r"<(iframe|video|audio|object|embed)\b.*?</\1\s*>", "", html, flags=re.S | re.I)
    html = re.sub(r"<noscript\b[^>]*>.*?</noscript\s*>", "", html, flags=re.S | re.I)
    html = re.sub(r"<svg\b.*?</svg\s*>", "<svg></svg>", html, flags=re.S | re.I)

    def link(m):
        tag = m.group(0)
        if not re.search(r"rel=[\"']?stylesheet", tag, re.I):
            return ""
        href = re.search(r"href=[\"']([^\"']+)", tag)
        path = local_path(href.group(1), page_dir) if href else None
        if not path or not os.path.isfile(os.path.join(src, path)):
            return ""
        with open(os.path.join(src, path), encoding="utf-8", errors="replace") as f:
            css = strip_css(f.read())
        os.makedirs(os.path.dirname(os.path.join(dest, path)) or ".", exist_ok=True)
        with open(os.path.join(dest, path), "w") as f:
            f.write(css)
        # The corpus serves DEST_DIR at /DEST_DIR/.
        return tag.replace(href.group(1), "/%s/%s" % (os.path.basename(dest.rstrip("/")), path))
    html = re.sub(r"<link\b[^>]*>", link, html, flags=re.I)

    def img(m):
        tag = m.group(0)
        tag = re.sub(r"\s(srcset|sizes|data-srcset)=(\"[^\"]*\"|'[^']*')", "", tag)
        tag = re.sub(r"\s(src|data-src|data-lazy-src|data-original)=(\"[^\"]*\"|'[^']*'|[^\s>]+)",
                     lambda a: " %s=\"%s\"" % (a.group(1), PLACEHOLDER), tag)
        return tag
    html = re.sub(r"<img\b[^>]*>", img, html, flags=re.I)
    html = re.sub(r"<source\b[^>]*>", "", html, flags=re.I)
    html = re.sub(r"url\((&quot;|['\"])?[^)]*\)", "none", html)
    html = re.sub(r"\n\s*\n+", "\n", html)
    # CGI programs name the encoding in the HTTP header, which a file server does not send.
    if not re.search(r"charset", html[:1500], re.I):
        html = re.sub(r"<head\b[^>]*>", lambda m: m.group(0) + '<meta charset="utf-8">', html, count=1, flags=re.I)
    out = os.path.join(dest, out_name)
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    with open(out, "w") as f:
        f.write(html)

for arg in sys.argv[4:]:
    page, _, name = arg.partition("=")
    pack(page, name or page)
