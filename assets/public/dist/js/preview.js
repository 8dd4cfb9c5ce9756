// Shows description markup as the shop would, in a frame that can run nothing: the sandbox
// without allow-scripts stops scripts, event handler attributes and javascript: links, without
// allow-forms it sends no form, and without allow-same-origin the frame cannot reach this page
// or its cookies. The policy inside refuses scripts, frames and plugins once more.
import { el } from './dom.js';

const POLICY = "default-src 'none'; img-src http: https: data:; style-src 'unsafe-inline'";
const STYLE = 'body{font:15px/1.5 system-ui,sans-serif;margin:8px;color:#222}img{max-width:100%}';

// A language code as the shop's list gives it; anything else is left out of the markup.
const LANGUAGE_CODE = /^[A-Za-z]{2,3}(-[A-Za-z0-9]{1,8})*$/;

function documentFor(markup, language) {
  const lang = LANGUAGE_CODE.test(language) ? ` lang="${language}"` : '';
  return (
    `<!doctype html><html${lang}><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${POLICY}">` +
    `<style>${STYLE}</style></head><body>${markup}</body></html>`
  );
}

// `titleKeys` name the frame for those who cannot see it; `language` is that of the markup.
export function markupPreview(name, titleKeys) {
  const element = el('div', { class: 'preview' });
  return {
    element,
    show(markup, language) {
      // A new frame each time: a frame navigated again after being hidden stays blank.
      element.replaceChildren(
        el('iframe', {
          sandbox: '',
          referrerpolicy: 'no-referrer',
          srcdoc: documentFor(markup, language),
          i18nAttrs: { title: titleKeys },
          dataset: { preview: name },
        }),
      );
    },
  };
}
