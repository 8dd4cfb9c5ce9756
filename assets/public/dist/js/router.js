// Addresses are /<language code>/<page>[?query]: the mailed links and the Google sign-in come
// back to such addresses. Pages are shown without reloading the document.
import { SessionEnded } from './api.js';
import { el } from './dom.js';
import { t } from './i18n.js';
import { currentLanguage, languageByCode, useLanguage } from './languages.js';
import {
  clearNotice,
  failureMessage,
  focusNotice,
  showFailure,
  showNotice,
  showsFailure,
} from './notice.js';
import { currentUser, setUser } from './session.js';
import { appName } from './settings.js';

let pages = new Map();
let notFound = null;
let outlet = null;
let shown = { name: '', query: new URLSearchParams(), page: null };
let pendingNotice = null;
let latestRender = 0;

// Sign-in's parameter for the guarded page a signed-out visit was sent away from.
const RETURN_PARAMETER = 'next';

export function pathFor(name, query) {
  const search = query ? new URLSearchParams(query).toString() : '';
  return `/${encodeURIComponent(currentLanguage().iso_code)}/${name}${search ? `?${search}` : ''}`;
}

// A link to a page of the portal, followed without reloading the document.
export function pageLink(name, key, props = {}) {
  return el('a', { ...props, href: pathFor(name), i18n: key, dataset: { page: name } });
}

// `notice` ({kind, message}) is shown on the page navigated to; with `focus`, the page takes the
// focus once shown.
export function navigate(name, { query, replace = false, notice = null, focus = true } = {}) {
  pendingNotice = notice;
  const path = pathFor(name, query);
  if (replace) window.history.replaceState(null, '', path);
  else window.history.pushState(null, '', path);
  return render(focus);
}

// Sign-in's way on: back to the guarded page named by the address, else to the account. Only a
// page of the portal is named there, so the parameter cannot lead anywhere else.
export function navigateOnward(query) {
  const next = query.get(RETURN_PARAMETER) ?? '';
  const cut = next.indexOf('?');
  const name = cut < 0 ? next : next.slice(0, cut);
  if (!pages.get(name)?.guarded) return navigate('account');
  return navigate(name, { query: new URLSearchParams(cut < 0 ? '' : next.slice(cut + 1)) });
}

function signInFor(name, query) {
  const search = query.toString();
  return { [RETURN_PARAMETER]: search ? `${name}?${search}` : name };
}

// Keeps page `name`'s address in step with what it shows, without showing it anew; nothing
// once another page has taken over.
export function replaceQuery(name, query) {
  if (shown.name !== name) return;
  shown.query = new URLSearchParams(query);
  window.history.replaceState(null, '', pathFor(shown.name, shown.query));
}

// A failure of a guarded call may mean the session is over: then it is sign-in's turn.
export function reportFailure(error) {
  if (error instanceof SessionEnded) {
    setUser(null);
    navigate('sign-in', {
      replace: true,
      query: shown.page?.guarded ? signInFor(shown.name, shown.query) : undefined,
      notice: { kind: 'error', message: failureMessage(error) },
    });
    return;
  }
  showFailure(error);
}

export async function switchLanguage(language) {
  await useLanguage(language);
  window.history.replaceState(null, '', pathFor(shown.name, shown.query));
  refreshLinks();
  applyTitle();
  clearNotice();
}

function pathSegments() {
  return window.location.pathname.split('/').filter((segment) => segment !== '');
}

// The first segment of the address, where the language code goes.
export function languageCodeInPath() {
  try {
    return decodeURIComponent(pathSegments()[0] ?? '');
  } catch {
    return ''; // a malformed escape names no language
  }
}

function parseLocation() {
  return {
    language: languageByCode(languageCodeInPath()),
    name: pathSegments().slice(1).join('/'),
    query: new URLSearchParams(window.location.search),
  };
}

// The rest of an address that names no language of the shop: a code of two letters is one that
// is not offered (any more) and gives way to the page's; anything else keeps its place.
function pathInLanguage() {
  const rest = window.location.pathname.replace(/^\/+/, '');
  return /^[a-z]{2}(\/|$)/i.test(rest) ? rest.slice(3) : rest;
}

// Points every page link at the page's language and marks the one shown.
export function refreshLinks() {
  for (const link of document.querySelectorAll('a[data-page]')) {
    link.href = pathFor(link.dataset.page);
    if (link.dataset.page === shown.name) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
}

function applyTitle() {
  const title = shown.page ? t(shown.page.title) : '';
  document.title = [title, appName()].filter(Boolean).join(' · ');
}

function showPendingNotice() {
  if (pendingNotice) showNotice(pendingNotice.kind, pendingNotice.message);
  else clearNotice();
  pendingNotice = null;
}

// After a move to another page: its heading, or the message when that tells of a failure.
function focusShownPage() {
  if (showsFailure()) {
    focusNotice();
    return;
  }
  const heading = outlet.querySelector('h1');
  if (!heading) return;
  heading.tabIndex = -1;
  heading.focus();
}

async function showPage(name, query, focus) {
  const page = pages.get(name) ?? notFound;
  if (page.guarded && !currentUser()) {
    return navigate('sign-in', {
      replace: true,
      query: signInFor(name, query),
      notice: pendingNotice,
      focus,
    });
  }
  const ticket = ++latestRender;
  shown = { name, query, page };
  showPendingNotice();
  applyTitle();
  refreshLinks();
  outlet.setAttribute('aria-busy', 'true');
  outlet.replaceChildren(el('p', { class: 'loading', i18n: 'common.loading' }));
  try {
    const content = await page.render({ query });
    // A later navigation has taken over meanwhile.
    if (ticket === latestRender) {
      outlet.replaceChildren(content);
      if (focus) focusShownPage();
    }
  } catch (error) {
    if (ticket !== latestRender) return;
    outlet.replaceChildren();
    reportFailure(error);
  } finally {
    if (ticket === latestRender) outlet.removeAttribute('aria-busy');
  }
}

// `focus`: the person moved here, so the page takes the focus; a document that just started
// leaves it where the browser puts it.
async function render(focus) {
  const { language, name, query } = parseLocation();
  if (!language) {
    window.history.replaceState(
      null,
      '',
      `${pathFor('')}${pathInLanguage()}${window.location.search}`,
    );
    return render(focus);
  }
  if (language !== currentLanguage()) {
    try {
      await useLanguage(language);
    } catch (error) {
      showFailure(error);
      return;
    }
  }
  if (name === '') {
    return navigate(currentUser() ? 'account' : 'sign-in', {
      replace: true,
      notice: pendingNotice,
      focus,
    });
  }
  await showPage(name, query, focus);
}

function followPageLinks(event) {
  if (event.defaultPrevented || event.button !== 0) return;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const link = event.target.closest('a[data-page]');
  if (!link) return;
  event.preventDefault();
  navigate(link.dataset.page);
}

export function startRouter(into, pageTable, notFoundPage) {
  outlet = into;
  pages = new Map(Object.entries(pageTable));
  notFound = notFoundPage;
  document.addEventListener('click', followPageLinks);
  window.addEventListener('popstate', () => render(true));
  return render(false);
}
