/*
 * Keeps a complete HTML page as a compile-time constant and hands out a view of it, so no file is
 * read and no string is built when the page is asked for.
 */
#include "desktop/shell/preparing_page.hpp"

namespace brimlet::desktop::shell::preparing_page {

namespace {

// The raw string ends at the first )html" so that sequence cannot appear in the page, while plain
// quotes and parentheses can. The ids log and bar have to stay equal to LOG_ID and BAR_ID. An
// inline width beats the stylesheet, so under .bar.failed a share already set, say 40%, stays as
// it is, and the rule's 100% applies when none was set.
constexpr std::string_view PAGE = R"html(<!DOCTYPE html>
<html lang="ko">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Brimlet</title>
<style>
  html, body { height: 100%; }
  body {
    margin: 0;
    font-family: "Pretendard Variable", Pretendard, "Malgun Gothic", sans-serif;
    background: #FCFAF6;
    color: #4C423E;
    display: flex;
    align-items: center;
    justify-content: center;
    min-height: 100vh;
  }
  .box { max-width: 460px; padding: 32px; text-align: center; box-sizing: content-box; }
  .logo {
    font-size: 30px; font-weight: 900; color: #F5A200;
    letter-spacing: -0.02em; margin-bottom: 6px;
  }
  h1 { font-size: 20px; color: #241D1A; margin: 0 0 8px; }
  p { font-size: 14px; color: #8B7F79; line-height: 1.6; margin: 0 0 20px; }
  .track {
    position: relative; height: 8px; background: #EDE6DC;
    border-radius: 999px; overflow: hidden;
  }
  .bar {
    position: absolute; top: 0; left: 0; height: 100%; width: 40%;
    background: #F5A200; border-radius: 999px;
    animation: slide 1.4s ease-in-out infinite;
  }
  /* The installer printed how far it is: the bar stands at that share */
  .bar.known { animation: none; left: 0; transition: width 0.3s; }
  /* Stopped where it was, in the failure colour; the whole track when no share was known */
  .bar.failed { animation: none; left: 0; width: 100%; background: #C0392B; }
  @keyframes slide {
    from { left: -40%; }
    to { left: 100%; }
  }
  .log {
    margin-top: 14px; font-size: 12px; color: #8B7F79; min-height: 18px;
    white-space: nowrap; overflow: hidden; text-overflow: ellipsis;
  }
  .log.err { color: #C0392B; font-weight: 700; }
</style>
</head>
<body>
<div class="box">
  <div class="logo">Brimlet</div>
  <h1>처음 실행 준비 중이에요</h1>
  <p>내 컴퓨터에서 수집할 브라우저 엔진을 한 번만 내려받습니다.<br>1~2분 정도 걸리고, 다음부터는 바로 시작돼요.</p>
  <div class="track"><div id="bar" class="bar"></div></div>
  <div id="log" class="log">연결 중…</div>
</div>
</body>
</html>
)html";

}  // namespace

// The view points at static storage, so it stays valid until the process ends.
std::string_view html() {
  return PAGE;
}

}  // namespace brimlet::desktop::shell::preparing_page
