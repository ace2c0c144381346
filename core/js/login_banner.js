(() => {
  // The confirmation bar of a login window: a strip across the top of the page with a
  // button that tells the program the user has logged in. Runs before the page's own
  // scripts in every document; draws itself once, in the top-level document only.
  'use strict';
  if (window.top !== window) return;

  const BAR = '__brimlet_bar';
  const DONE = '__brimlet_done';
  const FONT = '700 14px/1.4 "Malgun Gothic", sans-serif';

  // Inline and important, so that the page's own style sheets cannot restyle the bar.
  const style = (element, rules) => {
    for (const [name, value] of Object.entries(rules)) {
      element.style.setProperty(name, value, 'important');
    }
  };

  const build = () => {
    if (document.getElementById(BAR)) return;
    const root = document.body || document.documentElement;
    if (!root) return;

    const bar = document.createElement('div');
    bar.id = BAR;
    style(bar, {
      position: 'fixed',
      top: '0',
      left: '0',
      right: '0',
      'z-index': '2147483647',
      background: '#F5A200',
      color: '#241D1A',
      font: FONT,
      padding: '10px 16px',
      'box-shadow': '0 2px 10px rgba(0, 0, 0, 0.25)',
      display: 'flex',
      'flex-direction': 'row',
      'align-items': 'center',
      gap: '12px',
      margin: '0',
    });

    const text = document.createElement('span');
    text.textContent =
      '🔒 Brimlet — 이 창에서 평소처럼 로그인한 뒤 오른쪽 [로그인 완료] 를 눌러주세요. 비밀번호는 저장되지 않습니다.';
    style(text, {flex: '1 1 auto'});

    const done = document.createElement('button');
    done.id = DONE;
    done.type = 'button';
    done.textContent = '로그인 완료';
    style(done, {
      background: '#241D1A',
      color: '#FFFFFF',
      border: 'none',
      'border-radius': '8px',
      padding: '8px 14px',
      cursor: 'pointer',
      font: FONT,
    });
    done.addEventListener('click', () => {
      bar.textContent = '확인 중…';
      if (typeof window.brimletLoginDone === 'function') {
        const answer = window.brimletLoginDone();
        if (answer && typeof answer.catch === 'function') answer.catch(() => {});
      }
    });

    bar.append(text, done);
    root.appendChild(bar);
  };

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', build, {once: true});
  } else {
    build();
  }
})();
