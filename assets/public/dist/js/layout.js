// The frame around every page: the shop's name, the navigation for who is signed in, the
// language switcher and signing out.
import { logout } from './auth.js';
import { el } from './dom.js';
import { languageField, whileBusy } from './forms.js';
import { currentLanguage, languageById, onLanguageChange } from './languages.js';
import { noticeArea, showFailure } from './notice.js';
import { navigate, pageLink, pathFor, refreshLinks, switchLanguage } from './router.js';
import { currentUser, onSessionChange, setUser } from './session.js';
import { appName } from './settings.js';

function languageSwitcher() {
  const { row, control } = languageField('language', 'common.language');
  row.classList.add('language');
  // The address may change the language too (going back, a mailed link).
  onLanguageChange((language) => {
    control.value = String(language.id);
  });
  control.addEventListener('change', async () => {
    try {
      await switchLanguage(languageById(control.value));
    } catch (error) {
      showFailure(error);
      control.value = String(currentLanguage().id);
    }
  });
  return row;
}

async function signOut() {
  try {
    const answer = await logout();
    setUser(null);
    await navigate('sign-in', { notice: { kind: 'success', message: { text: answer.message } } });
  } catch (error) {
    showFailure(error);
  }
}

function navigationItems(user) {
  if (!user) {
    return [pageLink('sign-in', 'common.nav_sign_in'), pageLink('sign-up', 'common.nav_sign_up')];
  }
  const button = el('button', { type: 'button', id: 'sign-out', i18n: 'common.sign_out' });
  button.addEventListener('click', () => whileBusy(button, signOut));
  return [
    pageLink('account', 'common.nav_account'),
    pageLink('descriptions', 'common.nav_editor'),
    button,
  ];
}

// Builds the frame into `root` and returns the element the pages go into.
export function mountLayout(root) {
  const nav = el('nav', {
    class: 'main-nav',
    i18nAttrs: { 'aria-label': 'common.main_navigation' },
  });
  const showNavigation = (user) => {
    nav.replaceChildren(...navigationItems(user));
    refreshLinks();
  };
  showNavigation(currentUser());
  onSessionChange(showNavigation);

  // The message line sits in the main region, beside the page and not inside it, so that a new
  // page keeps it.
  const outlet = el('div', { id: 'page' });
  root.replaceChildren(
    el(
      'header',
      { class: 'top' },
      el('a', { class: 'brand', href: pathFor(''), text: appName(), dataset: { page: '' } }),
      nav,
      languageSwitcher(),
    ),
    el('main', { class: 'content' }, noticeArea(), outlet),
  );
  return outlet;
}
