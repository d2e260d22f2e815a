namespace hcs::app {}
