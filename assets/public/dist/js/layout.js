// The frame around every page: the shop's name, the navigation for who is signed in, the
// language switcher and signing out.
import { logout } from './auth.js';
import { el } from './dom.js';
import { languageField } from './forms.js';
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

async function signOut(button) {
  button.disabled = true;
  try {
    const answer = await logout();
    setUser(null);
    await navigate('sign-in', { notice: { kind: 'success', message: { text: answer.message } } });
  } catch (error) {
    showFailure(error);
  } finally {
    button.disabled = false;
  }
}

function navigationItems(user) {
  if (!user) {
    return [pageLink('sign-in', 'common.nav_sign_in'), pageLink('sign-up', 'common.nav_sign_up')];
  }
  const button = el('button', { type: 'button', id: 'sign-out', i18n: 'common.sign_out' });
  button.addEventListener('click', () => signOut(button));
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

  const outlet = el('main', { id: 'page' });
  root.replaceChildren(
    el(
      'header',
      { class: 'top' },
      el('a', { class: 'brand', href: pathFor(''), text: appName(), dataset: { page: '' } }),
      nav,
      languageSwitcher(),
    ),
    el('div', { class: 'content' }, noticeArea(), outlet),
  );
  return outlet;
}
