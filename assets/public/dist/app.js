// Starts the portal: settings, languages and texts first, then who is signed in, then the page
// the address names.
import { el } from './js/dom.js';
import { initialLanguage, loadLanguages, useLanguage } from './js/languages.js';
import { mountLayout } from './js/layout.js';
import { noticeArea, showFailure } from './js/notice.js';
import account from './js/pages/account.js';
import editor from './js/pages/editor.js';
import forgotPassword from './js/pages/forgot-password.js';
import notFound from './js/pages/not-found.js';
import resetPassword from './js/pages/reset-password.js';
import signIn from './js/pages/sign-in.js';
import signUp from './js/pages/sign-up.js';
import verifyEmail from './js/pages/verify-email.js';
import { languageCodeInPath, reportFailure, startRouter } from './js/router.js';
import { probeSession } from './js/session.js';
import { loadSettings } from './js/settings.js';

const PAGES = {
  'sign-in': signIn,
  'sign-up': signUp,
  'verify-email': verifyEmail,
  'forgot-password': forgotPassword,
  'reset-password': resetPassword,
  account,
  descriptions: editor,
};

// Without texts the message shows its key; the button tries the whole start again.
function showStartFailure(root, error) {
  root.replaceChildren(
    el(
      'main',
      { class: 'content' },
      noticeArea(),
      el(
        'p',
        {},
        el('button', {
          type: 'button',
          i18n: 'common.retry',
          onclick: () => window.location.reload(),
        }),
      ),
    ),
  );
  showFailure(error);
}

async function start() {
  const root = document.getElementById('app');
  try {
    await Promise.all([loadSettings(), loadLanguages()]);
    await useLanguage(initialLanguage(languageCodeInPath()));
    await probeSession();
  } catch (error) {
    showStartFailure(root, error);
    return;
  } finally {
    root.removeAttribute('aria-busy');
  }
  // Whatever slips through still ends as a message, never as a silent or blank page.
  window.addEventListener('unhandledrejection', (event) => reportFailure(event.reason));
  window.addEventListener('error', (event) => reportFailure(event.error));
  await startRouter(mountLayout(root), PAGES, notFound);
}

start();
