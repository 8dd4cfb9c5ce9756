// The page's one message line: what succeeded, what failed and why, in the page's language.
import { ApiError, NetworkError, SessionEnded } from './api.js';
import { label } from './i18n.js';

let area = null;

export function noticeArea() {
  area = document.createElement('div');
  area.id = 'notice';
  area.className = 'notice';
  area.hidden = true;
  return area;
}

// `message` is {key} for a text of the page or {text} for the server's own words.
export function showNotice(kind, message) {
  area.hidden = false;
  area.dataset.kind = kind;
  area.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  if (message.key) {
    label(area, message.key);
  } else {
    delete area.dataset.i18n;
    area.textContent = message.text;
  }
}

export function clearNotice() {
  area.hidden = true;
  delete area.dataset.i18n;
  area.textContent = '';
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

export function showFailure(error) {
  showNotice('error', failureMessage(error));
}
