// The product description endpoints; all of them are behind the access guard.
import { guardedRequest } from './api.js';

const BASE = '/api/v1/restricted/product-description';

export const getDescription = ({ product, shop, lang }) =>
  guardedRequest('GET', `${BASE}/get-product-description`, {
    query: { productID: product, productShopID: shop, productLangID: lang },
  });

export const saveDescription = ({ product, shop, lang }, fields) =>
  guardedRequest('POST', `${BASE}/save-product-description`, {
    query: { productID: product, productShopID: shop, productLangID: lang },
    body: fields,
  });

export const translateDescription = ({ product, shop, lang }, toLang) =>
  guardedRequest('GET', `${BASE}/translate-product-description`, {
    query: {
      productID: product,
      productShopID: shop,
      productFromLangID: lang,
      productToLangID: toLang,
    },
  });
