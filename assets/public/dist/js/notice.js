// The page's one message line: what succeeded, what failed and why, in the page's language. It
// is a live region from the start and stays one node, so that every message is announced.
import { ApiError, NetworkError, SessionEnded } from './api.js';
import { label } from './i18n.js';

export const NOTICE_ID = 'notice';

let area = null;

export function noticeArea() {
  area = document.createElement('div');
  area.id = NOTICE_ID;
  area.className = 'notice';
  area.setAttribute('role', 'status');
  area.setAttribute('aria-live', 'polite');
  area.setAttribute('aria-atomic', 'true');
  // Focus comes here after a failure, never by the Tab key.
  area.tabIndex = -1;
  return area;
}

// `message` is {key} for a text of the page or {text} for the server's own words.
export function showNotice(kind, message) {
  area.dataset.kind = kind;
  if (message.key) {
    label(area, message.key);
  } else {
    delete area.dataset.i18n;
    area.textContent = message.text;
  }
}

export function clearNotice() {
  delete area.dataset.kind;
  delete area.dataset.i18n;
  area.textContent = '';
}

export const showsFailure = () => area.dataset.kind === 'error';

export function focusNotice() {
  area.focus();
}

// The server's message wherever it sent one; otherwise the page's own words for what happened.
export function failureMessage(error) {
  if (error instanceof NetworkError) return { key: 'common.error_network' };
  if (error instanceof SessionEnded) {
    return error.serverText ? { text: error.serverText } : { key: 'common.session_ended' };
  }
  if (error instanceof ApiError) {
    // The access guard's refusals are fixed English texts; its 403 means an inactive account.
    if (error.status === 403) return { key: 'common.error_account_inactive' };
    if (error.serverText) return { text: error.serverText };
    return { key: error.status >= 500 ? 'common.error_server' : 'common.error_unexpected' };
  }
  return { key: 'common.error_unexpected' };
}

// Shows why something failed and takes focus there, so that the person hears it and goes on
// from it.
export function showFailure(error) {
  showNotice('error', failureMessage(error));
  focusNotice();
}
