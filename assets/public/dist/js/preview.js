// Shows description markup as the shop would, in a frame that can run nothing: the sandbox
// without allow-scripts stops scripts, event handler attributes and javascript: links, without
// allow-forms it sends no form, and without allow-same-origin the frame cannot reach this page
// or its cookies. The policy inside refuses scripts, frames and plugins once more.
import { el } from './dom.js';

const POLICY = "default-src 'none'; img-src http: https: data:; style-src 'unsafe-inline'";
const STYLE = 'body{font:15px/1.5 system-ui,sans-serif;margin:8px;color:#222}img{max-width:100%}';

function documentFor(markup) {
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${POLICY}">` +
    `<style>${STYLE}</style></head><body>${markup}</body></html>`
  );
}

export function markupPreview(name, titleKey) {
  const element = el('div', { class: 'preview' });
  return {
    element,
    show(markup) {
      // A new frame each time: a frame navigated again after being hidden stays blank.
      element.replaceChildren(
        el('iframe', {
          sandbox: '',
          referrerpolicy: 'no-referrer',
          srcdoc: documentFor(markup),
          i18nAttrs: { title: titleKey },
          dataset: { preview: name },
        }),
      );
    },
  };
}
