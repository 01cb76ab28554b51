declare module "virtual:world-outlines" {
  export const land: string;
  export const borders: string;
}
