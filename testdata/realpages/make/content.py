#!/usr/bin/env python3
"""Shared content for the real-pages corpus: 36 blog posts (Korean and English), a git
history and a mail archive. Deterministic, so that regenerating gives the same pages."""
import datetime

KO = ["서울 지하철 신규 노선 개통 일정 발표", "지역 도서관 겨울방학 독서 프로그램 안내",
      "소상공인 지원금 신청 방법 정리", "한강 공원 자전거 도로 보수 공사", "겨울철 난방비 절약하는 다섯 가지 방법",
      "주말 농장 분양 신청 시작", "초등학교 돌봄교실 확대 운영", "전통시장 설맞이 할인 행사",
      "미세먼지 저감 조치 시행 안내", "청년 창업 공모전 결과 발표", "구립 체육관 리모델링 완료",
      "어르신 무료 건강검진 일정", "시내버스 노선 개편 의견 수렴", "공공 와이파이 설치 지역 확대",
      "동네 문화센터 봄학기 강좌 모집", "재활용 분리배출 요령 안내", "마을버스 배차 간격 조정",
      "가을 축제 자원봉사자 모집"]
EN = ["Understanding async I/O in modern C++", "A field guide to HTTP caching headers",
      "Why our build got three times faster", "Notes on PostgreSQL index-only scans",
      "Writing a tiny template engine", "Lessons from a week of on-call", "Measuring memory the honest way",
      "How we test against real browsers", "Unicode normalisation pitfalls", "Designing a job queue on SQL",
      "Profiling without guesswork", "The case for boring technology", "Reading the Chromium DevTools protocol",
      "Small tools, sharp edges", "Rate limits that are fair to everyone", "A practical look at TLS session resumption",
      "Keeping logs useful at 3 a.m.", "Migrating a schema without downtime"]
CATEGORIES = ["news", "tech", "life", "notice"]
CATEGORY_KO = {"news": "소식", "tech": "기술", "life": "생활", "notice": "공지"}
TAGS = ["seoul", "cpp", "web", "database", "community", "release", "howto"]
FORMATS = ["standard", "aside", "gallery", "link"]

BODY_KO = ("이 글은 지역 주민을 위한 안내입니다. 자세한 일정과 장소는 아래 내용을 참고해 주세요. "
           "문의 사항은 담당 부서로 연락 주시기 바랍니다. 신청은 선착순으로 마감되며 준비물은 따로 없습니다.")
BODY_EN = ("This post walks through the problem, what we tried first, and what finally worked. "
           "The numbers below come from our own measurements on ordinary hardware, and the code "
           "is small enough to read in one sitting.")


def posts():
    """36 posts over two years, newest last; several share a day, so that lists grouped
    by day, month or year have groups."""
    out = []
    start = datetime.datetime(2023, 8, 1, 9, 0)
    day = 0
    for i in range(36):
        ko = i % 2 == 0
        title = KO[i // 2] if ko else EN[i // 2]
        day += 0 if i % 3 == 1 else (6 + (i % 4) * 3)
        when = start + datetime.timedelta(days=day, hours=i % 7, minutes=(i * 13) % 60)
        slug = "post-%02d" % (i + 1)
        out.append({
            "n": i + 1, "title": title, "slug": slug, "date": when, "lang": "ko" if ko else "en",
            "category": CATEGORIES[(i * 7) % 4], "tags": [TAGS[i % 7], TAGS[(i * 3 + 1) % 7]],
            "format": FORMATS[(i * 5) % 4],
            "summary": (BODY_KO if ko else BODY_EN)[:80],
            "body": "\n\n".join([BODY_KO if ko else BODY_EN] * 3),
        })
    return out


def commits():
    """Commit messages for the git history (oldest first)."""
    msgs = []
    for i, p in enumerate(posts()):
        verb = ["Add", "Fix", "Update", "Remove"][i % 4]
        msgs.append((p["date"], "%s %s" % (verb, p["title"]) if p["lang"] == "en" else "%s 수정: %s" % (p["slug"], p["title"])))
    return msgs
